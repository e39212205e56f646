#include "update/ZipUnpacker.h"

#include "worker/FileOperations.h"

#include <QFile>
#include <QHash>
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
// A real bundle lists some thousands of entries in well under a megabyte.
// The library reads the whole directory before any entry can be looked at,
// keeping some hundred bytes for each record and tens for each extra field,
// so a larger directory is refused before the library is given the archive.
constexpr quint64 MaxDirectorySize = quint64(16) << 20;
constexpr quint64 MaxEntries = 100000;

struct Entry
{
    zip_uint64_t index = 0;
    QByteArray path; // relative, cleaned of "." and empty components
    EntryKind kind = EntryKind::File;
    mode_t mode = 0644;
    zip_uint64_t size = 0; // as the archive declares it
    QByteArray target;     // a link's, once read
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

// An entry's data, open for reading, closed on every way out.
class EntryData
{
public:
    explicit EntryData(zip_file_t *file)
        : m_file(file)
    {
    }
    ~EntryData()
    {
        if (m_file)
            zip_fclose(m_file);
    }
    EntryData(const EntryData &) = delete;
    EntryData &operator=(const EntryData &) = delete;

    zip_file_t *get() const { return m_file; }
    // Closing after the last byte is where a wrong checksum shows.
    bool close()
    {
        const bool closed = zip_fclose(m_file) == 0;
        m_file = nullptr;
        return closed;
    }

private:
    zip_file_t *m_file;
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
    EntryData file(zip_fopen_index(zip, entry.index, 0));
    if (!file.get()) {
        *error = PackageSentence(archivePath, QStringLiteral("cannot be unpacked: %1.").arg(zipReason(zip)));
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    bool ok = true;
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), zip_uint64_t(buffer.size()));
        if (got < 0) {
            // The library's words may name no reason; the sentence says what
            // happened all the same.
            const QString reason = QString::fromLocal8Bit(zip_file_strerror(file.get())).trimmed();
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
    if (!file.close() && ok) {
        *error = PackageSentence(archivePath, QStringLiteral("is damaged: an entry fails its checksum."));
        ok = false;
    }
    return ok;
}

// Records of the ZIP format (APPNOTE 4.3), little-endian.
constexpr quint32 CentralSignature = 0x02014b50;
constexpr quint32 EndSignature = 0x06054b50;
constexpr quint32 Zip64EndSignature = 0x06064b50;
constexpr quint32 Zip64LocatorSignature = 0x07064b50;
constexpr qint64 CentralRecordSize = 46;
constexpr qint64 EndRecordSize = 22;
constexpr qint64 Zip64EndRecordSize = 56;
constexpr qint64 Zip64LocatorSize = 20;
// The end record and its comment of at most 65535 bytes, with the ZIP64
// locator before it: where a reader looks for the end of an archive.
constexpr qint64 EndSearchSize = 0xFFFF + EndRecordSize + Zip64LocatorSize;

quint64 littleEndian(const char *bytes, int size)
{
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | quint8(bytes[i]);
    return value;
}

// What an end record says of the directory of an archive.
struct DirectoryEnd
{
    quint64 offset = 0;
    quint64 size = 0;
    quint64 records = 0;
};

bool isInside(const QByteArray &path, const QByteArray &top)
{
    return path == top || path.startsWith(top + '/');
}

// What an entry takes on the disk: whole blocks, and at least one however
// small it is, so that a million empty folders or files count for what they
// fill.
zip_uint64_t onDisk(zip_uint64_t size, zip_uint64_t block)
{
    const zip_uint64_t blocks = qMax<zip_uint64_t>(size / block + (size % block != 0 ? 1 : 0), 1);
    return blocks > std::numeric_limits<zip_uint64_t>::max() / block ? std::numeric_limits<zip_uint64_t>::max()
                                                                     : blocks * block;
}

} // namespace

// One unpacking, phase by phase; each phase returns false with the error set.
class Unpacking
{
public:
    Unpacking(const QString &archivePath, QString *error)
        : m_archivePath(archivePath)
        , m_error(error)
    {
    }

    bool judgeDirectory();
    bool open();
    bool judgeNames();
    bool judgeSpace(const QString &folder);
    const Entry *find(const QByteArray &path) const;
    bool holds(const QByteArray &path) const;
    bool readWhole(const QByteArray &path, qint64 limit, QByteArray *bytes);
    bool judgeEntries(const EntryJudge &judge);
    void setFolder(const QString &folder);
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
    bool readAt(int fd, qint64 offset, qint64 size, char *into, bool *complete);
    bool findDirectoryEnd(int fd, qint64 fileSize, DirectoryEnd *end, bool *found);
    bool countRecords(int fd, const DirectoryEnd &end);
    bool readLinkTarget(Entry *entry);
    bool refuseLink(const Entry &entry);
    bool writeFile(const Entry &entry);

    const QString m_archivePath;
    QString m_folder;
    QByteArray m_root;
    QString *const m_error;
    Archive m_archive;
    QList<Entry> m_entries;
    QList<const Entry *> m_links;
};

// Reads size bytes at offset; *complete is false where the file ends first.
bool Unpacking::readAt(int fd, qint64 offset, qint64 size, char *into, bool *complete)
{
    qint64 got = 0;
    if (const int reason = ReadAllAt(fd, into, size, offset, &got))
        return refuse(QStringLiteral("cannot be read: %1.").arg(qt_error_string(reason)));
    *complete = got == size;
    return true;
}

// Finds the end record that a reader takes: one in the last 64 KiB that
// names, before itself, a directory beginning with a central record (as the
// ZIP64 end record tells it, where a locator stands before the end record).
// Where more than one does, which directory the library reads is its own
// choice, so the archive is refused.
bool Unpacking::findDirectoryEnd(int fd, qint64 fileSize, DirectoryEnd *end, bool *found)
{
    *found = false;
    const qint64 start = qMax<qint64>(0, fileSize - EndSearchSize);
    QByteArray tail(fileSize - start, Qt::Uninitialized);
    bool complete = false;
    if (!readAt(fd, start, tail.size(), tail.data(), &complete))
        return false;
    for (qsizetype at = tail.size() - EndRecordSize; complete && at >= 0; --at) {
        const char *record = tail.constData() + at;
        if (littleEndian(record, 4) != EndSignature)
            continue;
        const quint64 position = quint64(start + at);
        DirectoryEnd named { littleEndian(record + 16, 4), littleEndian(record + 12, 4), littleEndian(record + 10, 2) };
        if (at >= Zip64LocatorSize && littleEndian(record - Zip64LocatorSize, 4) == Zip64LocatorSignature) {
            const quint64 zip64At = littleEndian(record - Zip64LocatorSize + 8, 8);
            char zip64[Zip64EndRecordSize];
            bool whole = false;
            if (zip64At < position && !readAt(fd, qint64(zip64At), Zip64EndRecordSize, zip64, &whole))
                return false;
            if (whole && littleEndian(zip64, 4) == Zip64EndSignature)
                named = { littleEndian(zip64 + 48, 8), littleEndian(zip64 + 40, 8), littleEndian(zip64 + 32, 8) };
        }
        if (named.size == 0 || named.offset > position || named.size > position - named.offset)
            continue;
        char signature[4];
        bool whole = false;
        if (!readAt(fd, qint64(named.offset), 4, signature, &whole))
            return false;
        if (!whole || littleEndian(signature, 4) != CentralSignature)
            continue;
        if (*found)
            return refuse(QStringLiteral("is refused: its end names more than one directory of its entries."));
        *end = named;
        *found = true;
    }
    return true;
}

// The directory's records, one after the other, must fill it exactly and be
// as many as its end says, so that no reader takes in more than is judged.
bool Unpacking::countRecords(int fd, const DirectoryEnd &end)
{
    const auto inconsistent = [this] {
        return refuse(QStringLiteral("is damaged: the directory of its entries does not hold what its end says."));
    };
    quint64 records = 0;
    quint64 at = 0;
    while (at < end.size) {
        if (++records > MaxEntries) {
            return refuse(
                QStringLiteral("is refused: the directory of its entries lists more than the %1 an update may hold.")
                    .arg(MaxEntries));
        }
        char record[CentralRecordSize];
        bool whole = false;
        if (end.size - at < quint64(CentralRecordSize))
            return inconsistent();
        if (!readAt(fd, qint64(end.offset + at), CentralRecordSize, record, &whole))
            return false;
        if (!whole || littleEndian(record, 4) != CentralSignature)
            return inconsistent();
        at += CentralRecordSize + littleEndian(record + 28, 2) + littleEndian(record + 30, 2)
            + littleEndian(record + 32, 2);
    }
    if (at != end.size || records != end.records)
        return inconsistent();
    return true;
}

// The directory is judged by its end before the library reads it whole.
bool Unpacking::judgeDirectory()
{
    const FileDescriptor file(::open(QFile::encodeName(m_archivePath).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!file.isOpen() || ::fstat(file.get(), &st) != 0)
        return refuse(QStringLiteral("cannot be opened: %1.").arg(qt_error_string(errno)));
    DirectoryEnd end;
    bool found = false;
    if (!findDirectoryEnd(file.get(), qint64(st.st_size), &end, &found))
        return false;
    // Without one, the library finds nothing to read either.
    if (!found)
        return true;
    if (end.size > MaxDirectorySize) {
        return refuse(QStringLiteral("is refused: the directory of its entries takes %1 MB, more than the %2 MB "
                                     "an update may take for it.")
                          .arg(end.size / 1048576 + (end.size % 1048576 != 0))
                          .arg(MaxDirectorySize / 1048576));
    }
    return countRecords(file.get(), end);
}

bool Unpacking::open()
{
    if (!judgeDirectory())
        return false;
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
            entry.kind = EntryKind::Folder;
        else if (S_ISLNK(unixMode))
            entry.kind = EntryKind::Link;
        if ((unixMode & 0777) != 0)
            entry.mode = (unixMode & 0777) | 0600;
        else if (entry.kind == EntryKind::Folder)
            entry.mode = 0755;
        m_entries.append(entry);
    }
    return true;
}

// Refused before the first byte is written, so a package cannot fill the
// disk that other programs share.
bool Unpacking::judgeSpace(const QString &folder)
{
    struct statvfs space;
    if (::statvfs(QFile::encodeName(folder).constData(), &space) != 0)
        return failWith("read", folder, errno);
    const zip_uint64_t block = space.f_frsize > 0 ? space.f_frsize : 4096;
    zip_uint64_t needed = 0;
    for (const Entry &entry : std::as_const(m_entries)) {
        const zip_uint64_t taken = onDisk(entry.size, block);
        needed = taken > std::numeric_limits<zip_uint64_t>::max() - needed ? std::numeric_limits<zip_uint64_t>::max()
                                                                           : needed + taken;
    }
    const zip_uint64_t available = zip_uint64_t(space.f_bavail) * space.f_frsize;
    if (needed > available || available - needed < FreeSpaceMargin) {
        return refuse(QStringLiteral("cannot be unpacked: it needs %1 MB and %2 MB must stay "
                                     "free, but only %3 MB are free in %4.")
                          .arg(needed / 1048576)
                          .arg(FreeSpaceMargin / 1048576)
                          .arg(available / 1048576)
                          .arg(folder));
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

const Entry *Unpacking::find(const QByteArray &path) const
{
    for (const Entry &entry : m_entries) {
        if (entry.path == path)
            return &entry;
    }
    return nullptr;
}

bool Unpacking::holds(const QByteArray &path) const
{
    for (const Entry &entry : m_entries) {
        if (isInside(entry.path, path))
            return true;
    }
    return false;
}

// Only an entry that declares no more than limit is read: its data is held
// to what it declares.
bool Unpacking::readWhole(const QByteArray &path, qint64 limit, QByteArray *bytes)
{
    const Entry *entry = find(path);
    if (!entry || entry->kind != EntryKind::File)
        return refuse(QStringLiteral("holds no \"%1\".").arg(QFile::decodeName(path)));
    if (entry->size > zip_uint64_t(limit))
        return refuse(QStringLiteral("is refused: its entry \"%1\" is larger than %2 bytes.")
                          .arg(QFile::decodeName(path))
                          .arg(limit));
    bytes->clear();
    return readEntry(m_archive.m_zip, *entry, -1, bytes, limit, m_error, m_archivePath);
}

bool Unpacking::readLinkTarget(Entry *entry)
{
    if (entry->size > PATH_MAX)
        return refuse(QStringLiteral("holds a link that is too long."));
    return readEntry(m_archive.m_zip, *entry, -1, &entry->target, PATH_MAX, m_error, m_archivePath);
}

bool Unpacking::refuseLink(const Entry &entry)
{
    return refuse(QStringLiteral("is refused: its link \"%1\" points outside the bundle or to nothing.")
                      .arg(QFile::decodeName(entry.path)));
}

// Every entry is judged before the first is written. A link that leads out
// of its top-level folder by its target alone is refused at once; one that
// leads out by way of others, once all of their targets are known.
bool Unpacking::judgeEntries(const EntryJudge &judge)
{
    QHash<QByteArray, LinkTargets> linksByTop;
    for (Entry &entry : m_entries) {
        if (entry.kind == EntryKind::Link) {
            if (!readLinkTarget(&entry))
                return false;
            const qsizetype slash = entry.path.indexOf('/');
            if (slash < 0 || !LinkStaysInside(entry.path.mid(slash + 1), entry.target))
                return refuseLink(entry);
            linksByTop[entry.path.left(slash)].insert(entry.path.mid(slash + 1), entry.target);
        }
        if (!judge)
            continue;
        const QString refusal = judge(entry.path, entry.kind, entry.size);
        if (!refusal.isEmpty()) {
            *m_error = refusal;
            return false;
        }
    }
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.kind != EntryKind::Link)
            continue;
        const qsizetype slash = entry.path.indexOf('/');
        if (!LinkStaysInside(entry.path.mid(slash + 1), entry.target, linksByTop.value(entry.path.left(slash))))
            return refuseLink(entry);
    }
    return true;
}

void Unpacking::setFolder(const QString &folder)
{
    m_folder = folder;
    m_root = QFile::encodeName(folder);
}

// Links come last, so nothing is ever written through one.
bool Unpacking::writeFoldersAndFiles()
{
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.kind == EntryKind::Link) {
            m_links.append(&entry);
            continue;
        }
        if (entry.kind == EntryKind::Folder) {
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
    FileDescriptor file(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
        if (errno == EEXIST)
            return refuse(QStringLiteral("is refused: it holds \"%1\" twice.").arg(QFile::decodeName(entry.path)));
        return failWith("create", QFile::decodeName(path), errno);
    }
    bool ok = readEntry(m_archive.m_zip, entry, file.get(), nullptr, 0, m_error, m_archivePath);
    if (ok && ::fchmod(file.get(), entry.mode) != 0)
        ok = failWith("set the permissions of", QFile::decodeName(path), errno);
    if (!file.close() && ok)
        ok = failWith("write", QFile::decodeName(path), errno);
    return ok;
}

bool Unpacking::makeLinks()
{
    for (const Entry *entry : std::as_const(m_links)) {
        const QByteArray &target = entry->target;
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
            return refuseLink(*entry);
        }
    }
    return true;
}

// Folders keep their own permissions only once nothing more goes into them.
bool Unpacking::setFolderPermissions()
{
    for (auto it = m_entries.crbegin(); it != m_entries.crend(); ++it) {
        if (it->kind != EntryKind::Folder)
            continue;
        const QByteArray path = m_root + '/' + it->path;
        if (::chmod(path.constData(), it->mode | 0700) != 0)
            return failWith("set the permissions of", QFile::decodeName(path), errno);
    }
    return true;
}

Package::Package(const QString &archivePath, QString *error)
    : m_unpacking(std::make_unique<Unpacking>(archivePath, error))
{
}

Package::~Package() = default;

bool Package::open(const QString &spaceFolder)
{
    return m_unpacking->open() && m_unpacking->judgeNames() && m_unpacking->judgeSpace(spaceFolder);
}

bool Package::holds(const QByteArray &path) const
{
    return m_unpacking->holds(path);
}

bool Package::read(const QByteArray &path, qint64 limit, QByteArray *bytes)
{
    return m_unpacking->readWhole(path, limit, bytes);
}

bool Package::judge(const EntryJudge &judge)
{
    return m_unpacking->judgeEntries(judge);
}

bool Package::unpack(const QString &folder)
{
    m_unpacking->setFolder(folder);
    return m_unpacking->writeFoldersAndFiles() && m_unpacking->makeLinks() && m_unpacking->judgeLinkTargets()
        && m_unpacking->setFolderPermissions();
}

namespace {

// The system follows at most this many links in one path; past them the
// path leads to nothing.
constexpr int MaxLinksFollowed = 40;

// Reads the path that the link at path names, component by component from
// the link's folder, going into each component that is one of links at
// that link's target, as the system does. False as soon as a step lies
// above the folder that path is relative to, or a target is absolute.
bool followsInside(const QByteArray &path, const QByteArray &target, const LinkTargets &links)
{
    QList<QByteArray> folder = path.split('/');
    folder.removeLast();
    // The components still to read, the next one last.
    QList<QByteArray> pending;
    int followed = 0;
    const auto readNext = [&pending](const QByteArray &linkTarget) {
        if (linkTarget.isEmpty() || linkTarget.startsWith('/'))
            return false;
        const QList<QByteArray> components = linkTarget.split('/');
        for (auto it = components.crbegin(); it != components.crend(); ++it)
            pending.append(*it);
        return true;
    };
    if (!readNext(target))
        return false;
    while (!pending.isEmpty()) {
        const QByteArray component = pending.takeLast();
        if (component.isEmpty() || component == ".")
            continue;
        if (component == "..") {
            if (folder.isEmpty())
                return false;
            folder.removeLast();
            continue;
        }
        folder.append(component);
        const auto link = links.constFind(folder.join('/'));
        if (link == links.cend())
            continue;
        folder.removeLast();
        if (++followed > MaxLinksFollowed || !readNext(*link))
            return false;
    }
    return true;
}

} // namespace

bool LinkStaysInside(const QByteArray &path, const QByteArray &target, const LinkTargets &otherLinks)
{
    return followsInside(path, target, LinkTargets()) && followsInside(path, target, otherLinks);
}

QString PackageSentence(const QString &archivePath, const QString &what)
{
    return QStringLiteral("The update package %1 %2").arg(archivePath, what);
}

bool Unpack(const QString &archivePath, const QString &folder, QString *error)
{
    Package package(archivePath, error);
    return package.open(folder) && package.judge() && package.unpack(folder);
}

} // namespace ZipUnpacker
