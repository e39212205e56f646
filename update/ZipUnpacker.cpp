#include "update/ZipUnpacker.h"

#include "worker/FileOperations.h"

#include <QFile>
#include <QList>
#include <QSet>

#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ZipUnpacker {

namespace {

// Far beyond a real bundle, which takes some tens of megabytes.
constexpr zip_uint64_t MaxUnpackedSize = zip_uint64_t(1) << 30;
// What an update leaves free for the programs that share the disk.
constexpr zip_uint64_t FreeSpaceMargin = zip_uint64_t(256) << 20;

struct Entry
{
    zip_uint64_t index = 0;
    QByteArray path; // relative, cleaned of "." and empty components
    enum Kind { File, Folder, Link } kind = File;
    mode_t mode = 0644;
    zip_uint64_t size = 0; // as the archive declares it
};

class Archive
{
public:
    ~Archive()
    {
        if (m_zip)
            zip_discard(m_zip);
    }
    zip_t *m_zip = nullptr;
};

QString zipReason(zip_t *zip)
{
    return QString::fromLocal8Bit(zip_strerror(zip));
}

// The cleaned name, or empty when it must be refused.
QByteArray cleanName(const QByteArray &name, bool *refused)
{
    *refused = name.startsWith('/') || name.contains('\0');
    QList<QByteArray> kept;
    for (const QByteArray &component : name.split('/')) {
        if (component == "..")
            *refused = true;
        else if (!component.isEmpty() && component != ".")
            kept.append(component);
    }
    return *refused ? QByteArray() : kept.join('/');
}

bool makeFolders(const QByteArray &root, const QByteArray &relative, QString *error)
{
    QByteArray path = root;
    for (const QByteArray &component : relative.split('/')) {
        path += '/' + component;
        if (::mkdir(path.constData(), 0700) == 0)
            continue;
        const int reason = errno;
        struct stat st;
        if (reason == EEXIST && ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        *error = FailureSentence("create", QFile::decodeName(path), reason);
        return false;
    }
    return true;
}

QByteArray parentOf(const QByteArray &relative)
{
    const qsizetype slash = relative.lastIndexOf('/');
    return slash < 0 ? QByteArray() : relative.left(slash);
}

bool readEntry(zip_t *zip, const Entry &entry, int fd, QByteArray *into, qint64 limit, QString *error,
               const QString &archivePath)
{
    zip_file_t *file = zip_fopen_index(zip, entry.index, 0);
    if (!file) {
        *error = PackageSentence(archivePath, QStringLiteral("cannot be unpacked: %1.").arg(zipReason(zip)));
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    bool ok = true;
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(file, buffer.data(), zip_uint64_t(buffer.size()));
        if (got < 0) {
            // The library's words may name no reason; the sentence says what
            // happened all the same.
            const QString reason = QString::fromLocal8Bit(zip_file_strerror(file)).trimmed();
            QString what =
                QStringLiteral("is damaged: its entry \"%1\" cannot be unpacked").arg(QFile::decodeName(entry.path));
            if (!reason.isEmpty() && !reason.endsWith(QLatin1Char(':')))
                what += QStringLiteral(" (%1)").arg(reason);
            *error = PackageSentence(archivePath, what + QLatin1Char('.'));
            ok = false;
            break;
        }
        // The library lets compressed data run past the size its entry
        // declares; the declared sizes are what the free space was judged by.
        total += zip_uint64_t(got);
        if (total > entry.size || (got == 0 && total != entry.size)) {
            *error = PackageSentence(archivePath,
                                     QStringLiteral("is damaged: its entry \"%1\" does not hold the size it declares.")
                                         .arg(QFile::decodeName(entry.path)));
            ok = false;
            break;
        }
        if (got == 0)
            break;
        if (into) {
            into->append(buffer.constData(), qsizetype(got));
            if (into->size() > limit) {
                *error = PackageSentence(archivePath, QStringLiteral("holds a link that is too long."));
                ok = false;
                break;
            }
            continue;
        }
        if (const int reason = WriteAll(fd, buffer.constData(), got)) {
            *error = FailureSentence("write", QFile::decodeName(entry.path), reason);
            ok = false;
            break;
        }
    }
    // Closing after the last byte is where a wrong checksum shows.
    if (zip_fclose(file) != 0 && ok) {
        *error = PackageSentence(archivePath, QStringLiteral("is damaged: an entry fails its checksum."));
        ok = false;
    }
    return ok;
}

bool isInside(const QByteArray &path, const QByteArray &top)
{
    return path == top || path.startsWith(top + '/');
}

// One unpacking, phase by phase; each phase returns false with the error set.
class Unpacking
{
public:
    Unpacking(const QString &archivePath, const QString &folder, QString *error)
        : m_archivePath(archivePath)
        , m_folder(folder)
        , m_root(QFile::encodeName(folder))
        , m_error(error)
    {
    }

    bool open();
    bool judgeNames();
    bool judgeSpace();
    bool writeFoldersAndFiles();
    bool makeLinks();
    bool judgeLinkTargets();
    bool setFolderPermissions();

private:
    bool refuse(const QString &what)
    {
        *m_error = PackageSentence(m_archivePath, what);
        return false;
    }
    bool failWith(const char *verb, const QString &path, int reason)
    {
        *m_error = FailureSentence(verb, path, reason);
        return false;
    }
    bool writeFile(const Entry &entry);

    const QString m_archivePath;
    const QString m_folder;
    const QByteArray m_root;
    QString *const m_error;
    Archive m_archive;
    QList<Entry> m_entries;
    QList<const Entry *> m_links;
};

bool Unpacking::open()
{
    int zipError = 0;
    m_archive.m_zip = zip_open(QFile::encodeName(m_archivePath).constData(), ZIP_RDONLY, &zipError);
    if (m_archive.m_zip)
        return true;
    zip_error_t reason;
    zip_error_init_with_code(&reason, zipError);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&reason));
    zip_error_fini(&reason);
    return refuse(QStringLiteral("cannot be opened: %1.").arg(text));
}

// Every name is judged before the first byte is written.
bool Unpacking::judgeNames()
{
    zip_t *zip = m_archive.m_zip;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *rawName = zip_get_name(zip, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        if (!rawName)
            return refuse(QStringLiteral("is damaged: %1.").arg(zipReason(zip)));
        const QByteArray name(rawName);
        bool refused = false;
        Entry entry;
        entry.index = zip_uint64_t(i);
        entry.path = cleanName(name, &refused);
        if (refused) {
            return refuse(
                QStringLiteral("is refused: its entry \"%1\" would be written outside the folder it is unpacked into.")
                    .arg(QString::fromUtf8(name)));
        }
        if (entry.path.isEmpty())
            continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip, zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
            return refuse(QStringLiteral("is damaged: %1.").arg(zipReason(zip)));
        entry.size = stat.size;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, zip_uint64_t(i), 0, &system, &attributes);
        const mode_t unixMode = system == ZIP_OPSYS_UNIX ? mode_t(attributes >> 16) : 0;
        if (name.endsWith('/') || S_ISDIR(unixMode))
            entry.kind = Entry::Folder;
        else if (S_ISLNK(unixMode))
            entry.kind = Entry::Link;
        if ((unixMode & 0777) != 0)
            entry.mode = (unixMode & 0777) | 0600;
        else if (entry.kind == Entry::Folder)
            entry.mode = 0755;
        m_entries.append(entry);
    }
    return true;
}

// Refused before the first byte is written, so a package cannot fill the
// disk that other programs share.
bool Unpacking::judgeSpace()
{
    zip_uint64_t needed = 0;
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.kind != Entry::Folder)
            needed = entry.size > std::numeric_limits<zip_uint64_t>::max() - needed
                ? std::numeric_limits<zip_uint64_t>::max()
                : needed + entry.size;
    }
    struct statvfs space;
    if (::statvfs(m_root.constData(), &space) != 0)
        return failWith("read", m_folder, errno);
    const zip_uint64_t available = zip_uint64_t(space.f_bavail) * space.f_frsize;
    if (needed > available || available - needed < FreeSpaceMargin) {
        return refuse(QStringLiteral("cannot be unpacked: it needs %1 MB and %2 MB must stay "
                                     "free, but only %3 MB are free in %4.")
                          .arg(needed / 1048576)
                          .arg(FreeSpaceMargin / 1048576)
                          .arg(available / 1048576)
                          .arg(m_folder));
    }
    if (needed > MaxUnpackedSize) {
        // Rounded up, so that a size just past the cap does not read as the cap.
        return refuse(QStringLiteral("is refused: it would unpack to %1 MB, more than the %2 MB "
                                     "an update may take.")
                          .arg(needed / 1048576 + (needed % 1048576 != 0))
                          .arg(MaxUnpackedSize / 1048576));
    }
    return true;
}

// Links come last, so nothing is ever written through one.
bool Unpacking::writeFoldersAndFiles()
{
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.kind == Entry::Link) {
            m_links.append(&entry);
            continue;
        }
        if (entry.kind == Entry::Folder) {
            if (!makeFolders(m_root, entry.path, m_error))
                return false;
            continue;
        }
        if (!writeFile(entry))
            return false;
    }
    return true;
}

bool Unpacking::writeFile(const Entry &entry)
{
    const QByteArray parent = parentOf(entry.path);
    if (!parent.isEmpty() && !makeFolders(m_root, parent, m_error))
        return false;
    const QByteArray path = m_root + '/' + entry.path;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return refuse(QStringLiteral("is refused: it holds \"%1\" twice.").arg(QFile::decodeName(entry.path)));
        return failWith("create", QFile::decodeName(path), errno);
    }
    bool ok = readEntry(m_archive.m_zip, entry, fd, nullptr, 0, m_error, m_archivePath);
    if (ok && ::fchmod(fd, entry.mode) != 0)
        ok = failWith("set the permissions of", QFile::decodeName(path), errno);
    if (::close(fd) != 0 && ok)
        ok = failWith("write", QFile::decodeName(path), errno);
    return ok;
}

bool Unpacking::makeLinks()
{
    for (const Entry *entry : std::as_const(m_links)) {
        QByteArray target;
        if (!readEntry(m_archive.m_zip, *entry, -1, &target, PATH_MAX, m_error, m_archivePath))
            return false;
        const QByteArray parent = parentOf(entry->path);
        if (!parent.isEmpty() && !makeFolders(m_root, parent, m_error))
            return false;
        const QByteArray path = m_root + '/' + entry->path;
        if (target.isEmpty() || target.contains('\0') || ::symlink(target.constData(), path.constData()) != 0) {
            const bool twice = errno == EEXIST;
            const QString name = QFile::decodeName(entry->path);
            return refuse(twice ? QStringLiteral("is refused: it holds \"%1\" twice.").arg(name)
                                : QStringLiteral("is refused: its link \"%1\" cannot be made.").arg(name));
        }
    }
    return true;
}

// Judged where the links really lead, once all are in place: a chain of
// links can leave a folder that no single target names.
bool Unpacking::judgeLinkTargets()
{
    char rootReal[PATH_MAX];
    if (!::realpath(m_root.constData(), rootReal))
        return failWith("read", m_folder, errno);
    const QByteArray realRoot(rootReal);
    for (const Entry *entry : std::as_const(m_links)) {
        const QByteArray top = realRoot + '/' + entry->path.split('/').first();
        char resolved[PATH_MAX];
        const QByteArray path = m_root + '/' + entry->path;
        if (!::realpath(path.constData(), resolved) || !isInside(QByteArray(resolved), top)
            || entry->path.indexOf('/') < 0) {
            return refuse(QStringLiteral("is refused: its link \"%1\" points outside the bundle or to nothing.")
                              .arg(QFile::decodeName(entry->path)));
        }
    }
    return true;
}

// Folders keep their own permissions only once nothing more goes into them.
bool Unpacking::setFolderPermissions()
{
    for (auto it = m_entries.crbegin(); it != m_entries.crend(); ++it) {
        if (it->kind != Entry::Folder)
            continue;
        const QByteArray path = m_root + '/' + it->path;
        if (::chmod(path.constData(), it->mode | 0700) != 0)
            return failWith("set the permissions of", QFile::decodeName(path), errno);
    }
    return true;
}

} // namespace

QString PackageSentence(const QString &archivePath, const QString &what)
{
    return QStringLiteral("The update package %1 %2").arg(archivePath, what);
}

bool Unpack(const QString &archivePath, const QString &folder, QString *error)
{
    Unpacking unpacking(archivePath, folder, error);
    return unpacking.open() && unpacking.judgeNames() && unpacking.judgeSpace() && unpacking.writeFoldersAndFiles()
        && unpacking.makeLinks() && unpacking.judgeLinkTargets() && unpacking.setFolderPermissions();
}

} // namespace ZipUnpacker
