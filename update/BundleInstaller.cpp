#include "update/BundleInstaller.h"

#include "platform/ExtendedAttributes.h"
#include "platform/FileTimes.h"
#include "update/BundleSignature.h"
#include "update/VersionText.h"
#include "update/ZipUnpacker.h"
#include "worker/FileOperations.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QThread>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BundleInstaller {

const char WorkFolderMark[] = "Mailvane-update-in-progress";

namespace {

QString runningBundleOverride;
SwapCalls swapCalls;

// Where a swap by two renames keeps the installed bundle, in the holding folder.
const char *const PreviousName = "Previous";
// A swap takes moments; an installation waits this long for another one's.
constexpr int DefaultLockWaitMs = 60000;

Platform::ExchangeResult exchangeNames(const QByteArray &first, const QByteArray &second, int *reason)
{
    if (swapCalls.exchange)
        return swapCalls.exchange(first, second, reason);
    return Platform::exchangePaths(first, second, reason);
}

int renameName(const QByteArray &from, const QByteArray &to)
{
    if (swapCalls.rename)
        return swapCalls.rename(from, to);
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

QString shown(const QByteArray &path)
{
    return QFile::decodeName(path);
}

bool fail(QString *error, const char *verb, const QByteArray &path, int reason)
{
    *error = FailureSentence(verb, shown(path), reason);
    return false;
}

bool listFolder(const QByteArray &path, QList<QByteArray> *names, QString *error)
{
    return ListFolderNames(path, names) || fail(error, "read", path, errno);
}

// Extended attributes are kept where the target's file system takes them;
// one that refuses them is no reason to give up the copy.
bool copyAttributes(const QByteArray &from, const QByteArray &to, QString *error)
{
    int reason = 0;
    switch (Platform::copyExtendedAttributes(from, to, &reason)) {
    case Platform::AttributeCopy::Copied:
        return true;
    case Platform::AttributeCopy::ReadFailed:
        return fail(error, "read the attributes of", from, reason);
    case Platform::AttributeCopy::WriteFailed:
        return fail(error, "set the attributes of", to, reason);
    }
    return true;
}

bool copyTimes(const QByteArray &to, const struct stat &st, QString *error)
{
    if (const int reason = Platform::copyFileTimes(to, st))
        return fail(error, "set the times of", to, reason);
    return true;
}

bool copyFile(const QByteArray &from, const QByteArray &to, const struct stat &st, QString *error)
{
    FileDescriptor in(::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.isOpen())
        return fail(error, "read", from, errno);
    FileDescriptor out(::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.isOpen())
        return fail(error, "create", to, errno);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    bool ok = true;
    while (ok) {
        qint64 got = 0;
        if (const int reason = ReadAll(in.get(), buffer.data(), buffer.size(), &got)) {
            ok = fail(error, "read", from, reason);
            break;
        }
        if (got == 0)
            break;
        if (const int reason = WriteAll(out.get(), buffer.constData(), got))
            ok = fail(error, "write", to, reason);
    }
    if (ok && ::fchmod(out.get(), st.st_mode & 07777) != 0)
        ok = fail(error, "set the permissions of", to, errno);
    if (!out.close() && ok)
        ok = fail(error, "write", to, errno);
    return ok && copyAttributes(from, to, error) && copyTimes(to, st, error);
}

bool copyEntry(const QByteArray &from, const QByteArray &to, QString *error)
{
    struct stat st;
    if (::lstat(from.constData(), &st) != 0)
        return fail(error, "read", from, errno);

    if (S_ISREG(st.st_mode))
        return copyFile(from, to, st, error);

    if (S_ISLNK(st.st_mode)) {
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t length = ::readlink(from.constData(), target.data(), size_t(target.size()));
        if (length < 0)
            return fail(error, "read", from, errno);
        target.truncate(length);
        if (::symlink(target.constData(), to.constData()) != 0)
            return fail(error, "create", to, errno);
        return copyAttributes(from, to, error) && copyTimes(to, st, error);
    }

    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.constData(), 0700) != 0)
            return fail(error, "create", to, errno);
        QList<QByteArray> names;
        if (!listFolder(from, &names, error))
            return false;
        for (const QByteArray &name : std::as_const(names)) {
            if (!copyEntry(from + '/' + name, to + '/' + name, error))
                return false;
        }
        // The folder's own permissions last: they may forbid adding to it.
        if (!copyAttributes(from, to, error))
            return false;
        if (::chmod(to.constData(), st.st_mode & 07777) != 0)
            return fail(error, "set the permissions of", to, errno);
        return copyTimes(to, st, error);
    }

    *error = QStringLiteral("%1 is neither a file, a folder nor a link, so it cannot be copied.").arg(shown(from));
    return false;
}

bool setPermissions(const QByteArray &path, QString *error)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return fail(error, "read", path, errno);
    if (S_ISLNK(st.st_mode))
        return true;
    if (::chmod(path.constData(), 0755) != 0)
        return fail(error, "set the permissions of", path, errno);
    if (!S_ISDIR(st.st_mode))
        return true;
    QList<QByteArray> names;
    if (!listFolder(path, &names, error))
        return false;
    for (const QByteArray &name : std::as_const(names)) {
        if (!setPermissions(path + '/' + name, error))
            return false;
    }
    return true;
}

// Swaps the complete replacement into place. Afterwards the previous bundle,
// if there was one, lies in the holding folder for the caller to remove.
bool swapIntoPlace(const QByteArray &replacement, const QByteArray &target, const QByteArray &holding,
                   bool *previousStranded, QString *error)
{
    struct stat st;
    if (::lstat(target.constData(), &st) != 0) {
        if (errno != ENOENT)
            return fail(error, "read", target, errno);
        if (const int reason = renameName(replacement, target))
            return fail(error, "install", target, reason);
        return true;
    }
    int reason = 0;
    switch (exchangeNames(replacement, target, &reason)) {
    case Platform::ExchangeResult::Exchanged:
        return true;
    case Platform::ExchangeResult::Failed:
        return fail(error, "install", target, reason);
    case Platform::ExchangeResult::Unsupported:
        break;
    }

    // A file system that cannot swap in one step: two renames, undone if the
    // second fails.
    const QByteArray previous = holding + '/' + PreviousName;
    if (const int first = renameName(target, previous))
        return fail(error, "install", target, first);
    if (const int second = renameName(replacement, target)) {
        if (renameName(previous, target) != 0) {
            // The installed program now lies only in the holding folder: keep it
            // there and say where, rather than lose it.
            *previousStranded = true;
            fail(error, "install", target, second);
            *error += QStringLiteral(". The installed program was kept at %1").arg(shown(previous));
            return false;
        }
        return fail(error, "install", target, second);
    }
    return true;
}

} // namespace

QString RunningBundlePath()
{
    if (!runningBundleOverride.isEmpty())
        return runningBundleOverride;
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../..")));
}

void SetRunningBundlePath(const QString &path)
{
    runningBundleOverride = path;
}

void SetSwapCalls(const SwapCalls &calls)
{
    swapCalls = calls;
}

namespace {

QString noUpdates(const QString &reason)
{
    return QStringLiteral("No update can be installed, because this program is not signed: %1").arg(reason);
}

bool runningIdentity(const QString &bundlePath, QByteArray *signer, BundleSignature::Identity *identity, QString *error)
{
    QString reason;
    *signer = BundleSignature::SignerKey(bundlePath, &reason, identity);
    if (signer->isEmpty()) {
        *error = noUpdates(reason);
        return false;
    }
    if (identity->identifier.isEmpty() || !VersionText::IsUpdateVersion(identity->version)) {
        *error = noUpdates(QStringLiteral("the signature of %1 names no identifier and version.").arg(bundlePath));
        return false;
    }
    return true;
}

// An update is the same program in a newer version, as offered: an older
// release signed with the same key must not take the place of a newer one.
bool isTheOfferedUpdate(const QString &newBundle, const BundleSignature::Identity &running,
                        const BundleSignature::Identity &update, const QString &offeredVersion, QString *error)
{
    if (update.identifier != running.identifier) {
        *error = QStringLiteral("The update %1 is another program (%2), not %3.")
                     .arg(newBundle, update.identifier, running.identifier);
        return false;
    }
    if (update.version != offeredVersion) {
        *error = QStringLiteral("The update %1 is version %2, but version %3 was offered.")
                     .arg(newBundle, update.version, offeredVersion);
        return false;
    }
    if (VersionText::Compare(update.version, running.version) <= 0) {
        *error = QStringLiteral("The update %1 is version %2, which is not newer than the installed version %3.")
                     .arg(newBundle, update.version, running.version);
        return false;
    }
    return true;
}

} // namespace

bool CanVerifyUpdates(const QString &bundlePath, QString *error)
{
    QByteArray signer;
    BundleSignature::Identity identity;
    return runningIdentity(bundlePath, &signer, &identity, error);
}

bool CopyTree(const QString &from, const QString &to, QString *error)
{
    return copyEntry(QFile::encodeName(from), QFile::encodeName(to), error);
}

bool SetPermissions(const QString &path, QString *error)
{
    return setPermissions(QFile::encodeName(path), error);
}

namespace {

// The name of the bundle in a package, and of the bundle an update installs.
const QByteArray BundleName = "Mailvane.app";
// Where an installation unpacks the package, in the download folder, and
// where it copies the new bundle, beside the installed one; each folder is
// named by mkdtemp from one of these.
const QByteArray UnpackPrefix = "Unpacked-";
const QByteArray CopyPrefix = ".Mailvane-update-";
// What mkdtemp puts in place of the template's six X.
constexpr int UniqueLength = 6;
// Inside the folder of unpacking, the package goes into this one, which the
// unpacking finds empty.
const QByteArray UnpackedName = "Package";
// What the mark holds: a file that says so, for whoever comes across it.
const QByteArray MarkText =
    "This folder belongs to an update of Mailvane that is being installed, and goes when it ends.\n";

// Marks the folder open at `folder` as an installation's own.
bool writeMark(int folder, const QByteArray &path, QString *error)
{
    FileDescriptor mark(::openat(folder, WorkFolderMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark.isOpen())
        return fail(error, "create", path + '/' + WorkFolderMark, errno);
    if (const int reason = WriteAll(mark.get(), MarkText.constData(), MarkText.size()))
        return fail(error, "write", path + '/' + WorkFolderMark, reason);
    if (!mark.close())
        return fail(error, "write", path + '/' + WorkFolderMark, errno);
    return true;
}

// Whether the folder open at `folder` holds an installation's mark: a
// file of its own, not a link to one, saying what the mark says.
bool holdsMark(int folder)
{
    const FileDescriptor mark(::openat(folder, WorkFolderMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!mark.isOpen() || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()
        || st.st_size != MarkText.size())
        return false;
    QByteArray text(MarkText.size() + 1, Qt::Uninitialized);
    qint64 got = 0;
    return ReadAll(mark.get(), text.data(), text.size(), &got) == 0 && text.left(got) == MarkText;
}

// A folder of one installation's own, made by mkdtemp (mode 0700), locked
// while the installation works in it and marked as its own before anything
// else goes in, so that the clean-up of another one leaves it alone and
// that of a later one knows it. It goes, with everything in it, when the
// object does.
class WorkFolder
{
public:
    WorkFolder() = default;
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;
    ~WorkFolder()
    {
        if (m_path.isEmpty())
            return;
        if (!m_kept)
            RemoveTree(shown(m_path));
    }

    bool create(const QString &parent, const QByteArray &prefix, QString *error)
    {
        QByteArray path = QFile::encodeName(QDir::cleanPath(parent)) + '/' + prefix + QByteArray(UniqueLength, 'X');
        if (!::mkdtemp(path.data())) {
            *error = FailureSentence("create a folder in", parent, errno);
            return false;
        }
        m_path = path;
        m_lock = FileDescriptor(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!m_lock.isOpen())
            return fail(error, "open", path, errno);
        // A file system without locks leaves the folder unlocked; the
        // clean-up, which cannot lock it either, then leaves it alone.
        if (::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return fail(error, "lock", path, errno);
        return writeMark(m_lock.get(), path, error);
    }

    const QByteArray &path() const { return m_path; }
    // The folder stays when the object goes, without its mark: what it holds
    // is then the user's, and no clean-up removes it.
    void keep()
    {
        m_kept = true;
        ::unlinkat(m_lock.get(), WorkFolderMark, 0);
    }

private:
    QByteArray m_path;
    // Holds the folder's lock while it is open.
    FileDescriptor m_lock;
    bool m_kept = false;
};

// Only a name that mkdtemp could have made from the prefix: the user's own
// folders of similar names are never looked into.
bool isWorkFolderName(const QByteArray &name, const QByteArray &prefix)
{
    if (name.size() != prefix.size() + UniqueLength || !name.startsWith(prefix))
        return false;
    for (const char c : name.mid(prefix.size())) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// A swap that was cut short may have left the installed program only in its
// holding folder.
bool holdsOnlyCopy(int folder, const QByteArray &installedBundle)
{
    struct stat st;
    return ::fstatat(folder, PreviousName, &st, AT_SYMLINK_NOFOLLOW) == 0
        && ::lstat(installedBundle.constData(), &st) != 0 && errno == ENOENT;
}

// Removes the folder at path when an installation made it, it is this
// user's own, and no running installation holds its lock; a link is never
// followed.
void removeIfLeftOver(const QByteArray &path, const QByteArray &installedBundle)
{
    const FileDescriptor folder(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.isOpen())
        return;
    struct stat st;
    if (::fstat(folder.get(), &st) == 0 && st.st_uid == ::geteuid() && holdsMark(folder.get())
        && ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0 && !holdsOnlyCopy(folder.get(), installedBundle))
        RemoveTree(shown(path));
}

void removeLeftoversIn(const QString &folder, const QByteArray &prefix, const QByteArray &installedBundle)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(folder));
    QList<QByteArray> names;
    QString ignored;
    if (!listFolder(native, &names, &ignored))
        return;
    for (const QByteArray &name : std::as_const(names)) {
        if (isWorkFolderName(name, prefix))
            removeIfLeftOver(native + '/' + name, installedBundle);
    }
}

// What killed installations left behind: their folders of unpacking in the
// download folder and their copies beside the installed bundle, each known
// by its name and its mark. Best effort: whatever cannot be removed stays
// for the next update.
void removeLeftovers(const QString &downloadFolder, const QString &parentDir)
{
    const QByteArray installedBundle = QFile::encodeName(parentDir) + '/' + BundleName;
    removeLeftoversIn(downloadFolder, UnpackPrefix, installedBundle);
    removeLeftoversIn(parentDir, CopyPrefix, installedBundle);
}

// Reads the signature out of the package and checks it against the running
// program's signer and the offer, and every entry against the signature,
// before anything of the package is written.
bool trustPackage(ZipUnpacker::Package &package, const QString &packagePath, const QByteArray &signer,
                  const BundleSignature::Identity &running, const QString &offeredVersion, QString *error)
{
    if (!package.holds(BundleName)) {
        *error = ZipUnpacker::PackageSentence(packagePath, QStringLiteral("holds no Mailvane.app."));
        return false;
    }
    const QByteArray manifestEntry = BundleName + '/' + BundleSignature::ManifestName;
    const QByteArray signatureEntry = BundleName + '/' + BundleSignature::SignatureName;
    QByteArray manifest;
    QByteArray signature;
    if ((package.holds(manifestEntry) && !package.read(manifestEntry, BundleSignature::MaxManifestSize, &manifest))
        || (package.holds(signatureEntry) && !package.read(signatureEntry, BundleSignature::SignatureSize, &signature)))
        return false;
    BundleSignature::SignedContents contents;
    BundleSignature::Identity update;
    return BundleSignature::CheckManifest(manifest, signature, signer, packagePath, &update, &contents, error)
        && isTheOfferedUpdate(packagePath, running, update, offeredVersion, error)
        && package.judge([&](const QByteArray &path, ZipUnpacker::EntryKind kind, quint64 size) {
               return BundleSignature::RefusedEntry(contents, packagePath, BundleName, path, kind, size);
           });
}

// Unpacks what the signature lists, and nothing else, into a folder of its
// own in the download folder.
bool unpackTrusted(const QString &packagePath, const QString &downloadFolder, const QByteArray &signer,
                   const BundleSignature::Identity &running, const QString &offeredVersion, WorkFolder *staging,
                   QString *error)
{
    ZipUnpacker::Package package(packagePath, error);
    if (!package.open(downloadFolder) || !trustPackage(package, packagePath, signer, running, offeredVersion, error)
        || !staging->create(downloadFolder, UnpackPrefix, error))
        return false;
    const QByteArray unpacked = staging->path() + '/' + UnpackedName;
    if (::mkdir(unpacked.constData(), 0700) != 0)
        return fail(error, "create", unpacked, errno);
    return package.unpack(shown(unpacked));
}

// Every installation, in whichever process it runs, swaps a bundle into
// the folder only while it holds this lock on the folder itself, so that
// what it judged the installed bundle by is still what it replaces. The
// folder is locked rather than a file in it: it may not be writable, and a
// file planted there could send the lock elsewhere or stall its opening.
class FolderLock
{
public:
    bool take(const QByteArray &folder, QString *error)
    {
        m_folder = FileDescriptor(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (!m_folder.isOpen())
            return fail(error, "open", folder, errno);
        // Anyone who may read the folder may lock it: a lock held for longer
        // than any swap takes is not an installation at work, and ends the
        // wait rather than holding the update for ever.
        const int waitMs = swapCalls.lockWaitMs > 0 ? swapCalls.lockWaitMs : DefaultLockWaitMs;
        QDeadlineTimer deadline(waitMs);
        for (;;) {
            if (::flock(m_folder.get(), LOCK_EX | LOCK_NB) == 0)
                return true;
            // A file system without locks swaps as it did before there were any.
            if (errno != EWOULDBLOCK && errno != EINTR)
                return true;
            if (deadline.hasExpired()) {
                *error = QStringLiteral("The update was not installed, because %1 has been kept locked for %2 "
                                        "seconds by another installation or program.")
                             .arg(shown(folder))
                             .arg((waitMs + 999) / 1000);
                return false;
            }
            QThread::msleep(LockPollMs);
        }
    }

private:
    static constexpr unsigned long LockPollMs = 20;
    FileDescriptor m_folder;
};

// Another copy of the program may have installed a bundle meanwhile: one
// of this program, signed by its maker, no older than the update, stays.
bool newerThanInstalled(const QByteArray &target, const QByteArray &signer, const BundleSignature::Identity &running,
                        const BundleSignature::Identity &update, QString *error)
{
    struct stat st;
    if (::lstat(target.constData(), &st) != 0)
        return errno == ENOENT || fail(error, "read", target, errno);
    QString unreadable;
    BundleSignature::Identity installed;
    if (BundleSignature::SignerKey(shown(target), &unreadable, &installed) != signer
        || installed.identifier != running.identifier || !VersionText::IsUpdateVersion(installed.version))
        return true;
    if (VersionText::Compare(update.version, installed.version) > 0)
        return true;
    *error = QStringLiteral("The update to version %1 was not installed, because %2 already holds version %3.")
                 .arg(update.version, shown(target), installed.version);
    return false;
}

bool swapUnderLock(const QByteArray &replacement, const QByteArray &target, const QByteArray &holding,
                   const QByteArray &signer, const BundleSignature::Identity &running,
                   const BundleSignature::Identity &update, bool *previousStranded, QString *error)
{
    FolderLock lock;
    const qsizetype slash = target.lastIndexOf('/');
    return lock.take(slash > 0 ? target.left(slash) : QByteArray("/"), error)
        && newerThanInstalled(target, signer, running, update, error)
        && swapIntoPlace(replacement, target, holding, previousStranded, error);
}

} // namespace

// A package that needs more memory than there is, in the library or in our
// own lists, is refused like any other: no failed allocation ends the program.
bool InstallPackage(const QString &packagePath, const QString &downloadFolder, const QString &bundlePath,
                    const QString &offeredVersion, QString *installedVersion, QString *error)
try {
    // Nothing is unpacked for a program that cannot verify what it unpacks.
    QByteArray signer;
    BundleSignature::Identity running;
    if (!runningIdentity(bundlePath, &signer, &running, error)) {
        QFile::remove(packagePath);
        return false;
    }
    const QString parentDir = QFileInfo(bundlePath).absolutePath();
    removeLeftovers(downloadFolder, parentDir);

    WorkFolder staging;
    const bool unpacked = unpackTrusted(packagePath, downloadFolder, signer, running, offeredVersion, &staging, error);
    QFile::remove(packagePath);
    if (!unpacked)
        return false;

    // What is verified is the copy that takes the installed bundle's place,
    // in a folder that nothing else writes to.
    const QByteArray target = QFile::encodeName(parentDir) + '/' + BundleName;
    WorkFolder holding;
    if (!holding.create(parentDir, CopyPrefix, error))
        return false;
    const QByteArray copy = holding.path() + '/' + BundleName;
    BundleSignature::Identity update;
    bool previousStranded = false;
    const bool installed = CopyTree(shown(staging.path() + '/' + UnpackedName + '/' + BundleName), shown(copy), error)
        && SetPermissions(shown(copy), error) && BundleSignature::VerifyBundle(shown(copy), signer, error, &update)
        && isTheOfferedUpdate(shown(copy), running, update, offeredVersion, error)
        && swapUnderLock(copy, target, holding.path(), signer, running, update, &previousStranded, error);
    // The holding folder holds the previous bundle after a swap, or the
    // unfinished copy; it stays only when the installed program is kept there.
    if (previousStranded) {
        RemoveTree(shown(copy));
        holding.keep();
    }
    if (installed)
        *installedVersion = update.version;
    return installed;
} catch (const std::bad_alloc &) {
    QFile::remove(packagePath);
    *error = ZipUnpacker::PackageSentence(packagePath,
                                          QStringLiteral("cannot be installed, as there is not enough memory for it."));
    return false;
}

} // namespace BundleInstaller
