#include "update/ZipUnpacker.h"

#include "worker/FileOperations.h"

#include <QFile>
#include <QList>
#include <QSet>

#include <zip.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <fcntl.h>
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
        *error = QStringLiteral("The update package %1 cannot be unpacked: %2.").arg(archivePath, zipReason(zip));
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    bool ok = true;
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(file, buffer.data(), zip_uint64_t(buffer.size()));
        if (got < 0) {
            *error = QStringLiteral("The update package %1 is damaged: %2.")
                         .arg(archivePath, QString::fromLocal8Bit(zip_file_strerror(file)));
            ok = false;
            break;
        }
        // The library lets compressed data run past the size its entry
        // declares; the declared sizes are what the free space was judged by.
        total += zip_uint64_t(got);
        if (total > entry.size || (got == 0 && total != entry.size)) {
            *error = QStringLiteral("The update package %1 is damaged: its entry \"%2\" does not hold the size it declares.")
                         .arg(archivePath, QFile::decodeName(entry.path));
            ok = false;
            break;
        }
        if (got == 0)
            break;
        if (into) {
            into->append(buffer.constData(), qsizetype(got));
            if (into->size() > limit) {
                *error = QStringLiteral("The update package %1 holds a link that is too long.").arg(archivePath);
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
        *error = QStringLiteral("The update package %1 is damaged: an entry fails its checksum.").arg(archivePath);
        ok = false;
    }
    return ok;
}

bool isInside(const QByteArray &path, const QByteArray &top)
{
    return path == top || path.startsWith(top + '/');
}

} // namespace

bool Unpack(const QString &archivePath, const QString &folder, QString *error)
{
    const QByteArray root = QFile::encodeName(folder);
    Archive archive;
    int zipError = 0;
    archive.m_zip = zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &zipError);
    if (!archive.m_zip) {
        zip_error_t reason;
        zip_error_init_with_code(&reason, zipError);
        *error = QStringLiteral("The update package %1 cannot be opened: %2.")
                     .arg(archivePath, QString::fromLocal8Bit(zip_error_strerror(&reason)));
        zip_error_fini(&reason);
        return false;
    }
    zip_t *zip = archive.m_zip;

    // Every name is judged before the first byte is written.
    QList<Entry> entries;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *rawName = zip_get_name(zip, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        if (!rawName) {
            *error = QStringLiteral("The update package %1 is damaged: %2.").arg(archivePath, zipReason(zip));
            return false;
        }
        const QByteArray name(rawName);
        bool refused = false;
        Entry entry;
        entry.index = zip_uint64_t(i);
        entry.path = cleanName(name, &refused);
        if (refused) {
            *error = QStringLiteral("The update package %1 is refused: its entry \"%2\" would be written outside the folder it is unpacked into.")
                         .arg(archivePath, QString::fromUtf8(name));
            return false;
        }
        if (entry.path.isEmpty())
            continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip, zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
            *error = QStringLiteral("The update package %1 is damaged: %2.").arg(archivePath, zipReason(zip));
            return false;
        }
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
        entries.append(entry);
    }

    // Refused before the first byte is written, so a package cannot fill the
    // disk that other programs share.
    zip_uint64_t needed = 0;
    for (const Entry &entry : std::as_const(entries)) {
        if (entry.kind != Entry::Folder)
            needed = entry.size > std::numeric_limits<zip_uint64_t>::max() - needed
                ? std::numeric_limits<zip_uint64_t>::max()
                : needed + entry.size;
    }
    struct statvfs space;
    if (::statvfs(root.constData(), &space) != 0) {
        *error = FailureSentence("read", folder, errno);
        return false;
    }
    const zip_uint64_t available = zip_uint64_t(space.f_bavail) * space.f_frsize;
    if (needed > available || available - needed < FreeSpaceMargin) {
        *error = QStringLiteral("The update package %1 cannot be unpacked: it needs %2 MB and %3 MB must stay "
                                "free, but only %4 MB are free in %5.")
                     .arg(archivePath)
                     .arg(needed / 1048576)
                     .arg(FreeSpaceMargin / 1048576)
                     .arg(available / 1048576)
                     .arg(folder);
        return false;
    }
    if (needed > MaxUnpackedSize) {
        *error = QStringLiteral("The update package %1 is refused: it would unpack to %2 MB, more than the %3 MB "
                                "an update may take.")
                     .arg(archivePath)
                     .arg(needed / 1048576)
                     .arg(MaxUnpackedSize / 1048576);
        return false;
    }

    // Links come last, so nothing is ever written through one.
    QList<const Entry *> links;
    for (const Entry &entry : std::as_const(entries)) {
        if (entry.kind == Entry::Link) {
            links.append(&entry);
            continue;
        }
        if (entry.kind == Entry::Folder) {
            if (!makeFolders(root, entry.path, error))
                return false;
            continue;
        }
        const QByteArray parent = parentOf(entry.path);
        if (!parent.isEmpty() && !makeFolders(root, parent, error))
            return false;
        const QByteArray path = root + '/' + entry.path;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = errno == EEXIST
                ? QStringLiteral("The update package %1 is refused: it holds \"%2\" twice.")
                      .arg(archivePath, QFile::decodeName(entry.path))
                : FailureSentence("create", QFile::decodeName(path), errno);
            return false;
        }
        bool ok = readEntry(zip, entry, fd, nullptr, 0, error, archivePath);
        if (ok && ::fchmod(fd, entry.mode) != 0) {
            *error = FailureSentence("set the permissions of", QFile::decodeName(path), errno);
            ok = false;
        }
        if (::close(fd) != 0 && ok) {
            *error = FailureSentence("write", QFile::decodeName(path), errno);
            ok = false;
        }
        if (!ok)
            return false;
    }

    for (const Entry *entry : std::as_const(links)) {
        QByteArray target;
        if (!readEntry(zip, *entry, -1, &target, PATH_MAX, error, archivePath))
            return false;
        const QByteArray parent = parentOf(entry->path);
        if (!parent.isEmpty() && !makeFolders(root, parent, error))
            return false;
        const QByteArray path = root + '/' + entry->path;
        if (target.isEmpty() || target.contains('\0') || ::symlink(target.constData(), path.constData()) != 0) {
            *error = errno == EEXIST
                ? QStringLiteral("The update package %1 is refused: it holds \"%2\" twice.")
                      .arg(archivePath, QFile::decodeName(entry->path))
                : QStringLiteral("The update package %1 is refused: its link \"%2\" cannot be made.")
                      .arg(archivePath, QFile::decodeName(entry->path));
            return false;
        }
    }

    // Judged where the links really lead, once all are in place: a chain of
    // links can leave a folder that no single target names.
    char rootReal[PATH_MAX];
    if (!::realpath(root.constData(), rootReal)) {
        *error = FailureSentence("read", folder, errno);
        return false;
    }
    const QByteArray realRoot(rootReal);
    for (const Entry *entry : std::as_const(links)) {
        const QByteArray top = realRoot + '/' + entry->path.split('/').first();
        char resolved[PATH_MAX];
        const QByteArray path = root + '/' + entry->path;
        if (!::realpath(path.constData(), resolved) || !isInside(QByteArray(resolved), top)
            || entry->path.indexOf('/') < 0) {
            *error = QStringLiteral("The update package %1 is refused: its link \"%2\" points outside the bundle or to nothing.")
                         .arg(archivePath, QFile::decodeName(entry->path));
            return false;
        }
    }

    // Folders keep their own permissions only once nothing more goes into them.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (it->kind != Entry::Folder)
            continue;
        const QByteArray path = root + '/' + it->path;
        if (::chmod(path.constData(), it->mode | 0700) != 0) {
            *error = FailureSentence("set the permissions of", QFile::decodeName(path), errno);
            return false;
        }
    }
    return true;
}

} // namespace ZipUnpacker
