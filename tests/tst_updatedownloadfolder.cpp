/*
 * Tests UpdateDownloadFolder, which returns a private folder for update downloads and sets
 * VersionFilePath inside it. The folder is named after the effective user id, under a root set by
 * SetUpdateDownloadRoot. If what sits at that name is not the user's own folder, it falls back to
 * Updates/ in the cache location and leaves what was there unchanged. If both fail, it returns an
 * empty path with a reason naming both. One row reruns itself as an ordinary user when started as
 * root.
 */
#include "support/TestFiles.h"
#include "support/UserLimits.h"
#include "update/UpdateDownloadFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set in the copy of this test that runs as nobody: a folder holding a
// download folder of root's at nobody's name.
const char *const SharedRootVariable = "MAILVANE_SHARED_ROOT";

// User id owning the path itself. lstat is used so a link reports its own owner, not its target's;
// returns -1 when lstat fails.
int ownerOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_uid);
}

} // namespace

class TstUpdateDownloadFolder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void createdPrivate();
    void ownFolderMadePrivate();
    void plantedFolderFallsBack_data();
    void plantedFolderFallsBack();
    void bothRefused();

private:
    QString expectedFolder() const;
    static QString fallbackFolder();
    static int mode(const QString &path);

    // Root under which the download folder is placed in every test; it lives as long as the test
    // case.
    QTemporaryDir m_root;
};

void TstUpdateDownloadFolder::initTestCase()
{
    // Test mode points QStandardPaths at test locations, so the fallback cache folder lies outside
    // the user's real cache.
    QStandardPaths::setTestModeEnabled(true);
}

void TstUpdateDownloadFolder::init()
{
    QVERIFY(m_root.isValid());
    // chopped(1) drops the trailing slash, so a file or link left at the name is removed as well
    // as a folder.
    for (const QString &folder : { expectedFolder(), fallbackFolder() }) {
        QDir(folder).removeRecursively();
        QFile::remove(folder.chopped(1));
    }
    // Set after the clean-up, so every test starts from an empty root.
    SetUpdateDownloadRoot(m_root.path());
}

QString TstUpdateDownloadFolder::fallbackFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/Updates/");
}

QString TstUpdateDownloadFolder::expectedFolder() const
{
    // The expected name carries the effective user id, for example 0 when run as root.
    return m_root.path() + QStringLiteral("/Mailvane-%1/").arg(::geteuid());
}

int TstUpdateDownloadFolder::mode(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Permission bits from lstat, including the set-id and sticky bits; -1 when lstat fails.
    return int(st.st_mode & 07777);
}

void TstUpdateDownloadFolder::createdPrivate()
{
    // With the mask at 0, a mode of 0700 can only come from the code itself, not from the umask
    // removing bits.
    const mode_t oldMask = ::umask(0);
    // error starts non-empty to show that success clears it.
    QString error = QStringLiteral("stale");
    const QString folder = UpdateDownloadFolder(&error);
    ::umask(oldMask);
    QCOMPARE(folder, expectedFolder());
    QVERIFY(error.isEmpty());
    QCOMPARE(mode(folder), 0700);
    // VersionFilePath is set as a side effect, inside the folder returned.
    QCOMPARE(VersionFilePath, expectedFolder() + QStringLiteral("Mailvane.txt"));
    // A second call finds it as it left it.
    QCOMPARE(UpdateDownloadFolder(&error), expectedFolder());
    QVERIFY(error.isEmpty());
}

void TstUpdateDownloadFolder::ownFolderMadePrivate()
{
    // An existing folder of the user's own with mode 0777 is kept and narrowed to 0700 rather than
    // refused.
    QVERIFY(QDir().mkdir(expectedFolder()));
    QVERIFY(::chmod(QFile::encodeName(expectedFolder()).constData(), 0777) == 0);
    QString error;
    QCOMPARE(UpdateDownloadFolder(&error), expectedFolder());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(mode(expectedFolder()), 0700);
}

void TstUpdateDownloadFolder::plantedFolderFallsBack_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link-to-folder") << "link-to-folder";
    QTest::newRow("dangling-link") << "dangling-link";
    QTest::newRow("plain-file") << "plain-file";
    QTest::newRow("another-users-folder") << "another-users-folder";
    // The victim is an ordinary user, who can neither remove nor change
    // root's folder.
    QTest::newRow("roots-folder-for-an-ordinary-user") << "roots-folder";
}

// Whatever another user put at the name in /var/tmp, the update goes on in
// a private folder in the user's own cache folder, and what was planted
// stays as it was.
void TstUpdateDownloadFolder::plantedFolderFallsBack()
{
    QFETCH(QString, kind);

    QTemporaryDir elsewhere;
    // A mode of 0755 on the folder behind a link reveals any attempt to narrow it to 0700 through
    // the link.
    QVERIFY(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755) == 0);
    const QString name = expectedFolder().chopped(1);
    if (kind == QLatin1String("link-to-folder")) {
        QVERIFY(QFile::link(elsewhere.path(), name));
    } else if (kind == QLatin1String("dangling-link")) {
        QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("absent")), name));
    } else if (kind == QLatin1String("plain-file")) {
        QVERIFY(TestSupport::writeFile(name, "x"));
    } else if (kind == QLatin1String("another-users-folder")) {
        if (::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");
        QVERIFY(QDir().mkdir(name));
        QVERIFY(::chmod(QFile::encodeName(name).constData(), 0777) == 0);
        // Giving the folder to user and group 65534 needs root, hence the skip above.
        QVERIFY(::chown(QFile::encodeName(name).constData(), 65534, 65534) == 0);
    } else if (::geteuid() == 0) {
        if (!TestSupport::canRunAsNobody())
            QSKIP("running as root without setpriv; the case needs an ordinary user");
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        // In its own folder under the temporary path, a folder at nobody's name is made by root
        // with mode 0755, which nobody can neither remove nor change.
        QTemporaryDir shared(QDir::tempPath() + QStringLiteral("/shared-XXXXXX"));
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 0755) == 0);
        const QString roots = shared.filePath(QStringLiteral("Mailvane-%1").arg(nobody->pw_uid));
        QVERIFY(QDir().mkdir(roots));
        QVERIFY(::chmod(QFile::encodeName(roots).constData(), 0755) == 0);
        // The variable tells the rerun, which takes the else branch below, where that folder lies.
        // It is cleared before the checks here.
        qputenv(SharedRootVariable, QFile::encodeName(shared.path()));
        QByteArray output;
        const bool passed = TestSupport::rerunRowAsNobody(&output);
        qunsetenv(SharedRootVariable);
        QVERIFY2(passed, output.constData());
        // Back as root: the rerun must have left root's folder with its mode and owner.
        QCOMPARE(mode(roots), 0755);
        QCOMPARE(ownerOf(roots), 0);
        return;
    } else {
        const QString shared = qEnvironmentVariable(SharedRootVariable);
        if (shared.isEmpty())
            QSKIP("no folder of another user to find in place of the download folder");
        SetUpdateDownloadRoot(shared);
    }

    QString error = QStringLiteral("stale");
    const QString folder = UpdateDownloadFolder(&error);
    QCOMPARE(folder, fallbackFolder());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(mode(folder), 0700);
    QCOMPARE(ownerOf(folder), int(::geteuid()));
    QCOMPARE(VersionFilePath, folder + QStringLiteral("Mailvane.txt"));
    // Nothing was created or changed behind the name.
    QCOMPARE(mode(elsewhere.path()), 0755);
    // The dangling link's target must not have been created.
    QVERIFY(!QFileInfo::exists(elsewhere.filePath(QStringLiteral("absent"))));
    QVERIFY(QDir(elsewhere.path()).isEmpty());
    // Another user's folder keeps both its wide mode and its owner.
    if (kind == QLatin1String("another-users-folder")) {
        QCOMPARE(mode(name), 0777);
        QCOMPARE(ownerOf(name), 65534);
    }
    // Removes what was planted, whether it is a folder or a file or link.
    QDir(name).removeRecursively();
    QFile::remove(name);
}

// When the cache folder cannot be used either, no folder is used, and the
// reason names both.
void TstUpdateDownloadFolder::bothRefused()
{
    // A plain file blocks the main name, and a link below blocks the fallback.
    QVERIFY(TestSupport::writeFile(expectedFolder().chopped(1), "x"));
    QTemporaryDir elsewhere;
    // The fallback's parent must exist before a link can be placed at the fallback name.
    QVERIFY(QDir().mkpath(QFileInfo(fallbackFolder().chopped(1)).path()));
    QVERIFY(QFile::link(elsewhere.path(), fallbackFolder().chopped(1)));

    QString error;
    QVERIFY(UpdateDownloadFolder(&error).isEmpty());
    QVERIFY2(error.contains(expectedFolder() + QStringLiteral(" is not a folder"))
                 && error.contains(fallbackFolder() + QStringLiteral(" is a link")),
             qPrintable(error));
    // The link's target stays empty: nothing was made through the link.
    QVERIFY(QDir(elsewhere.path()).isEmpty());
    QFile::remove(expectedFolder().chopped(1));
    QFile::remove(fallbackFolder().chopped(1));
}

QTEST_GUILESS_MAIN(TstUpdateDownloadFolder)
#include "tst_updatedownloadfolder.moc"
