/*
 * Checks that UpdateDownloadFolder, under the root given to SetUpdateDownloadRoot, returns a
 * folder named for the effective uid. It creates that folder with mode 0700, or cuts an existing
 * folder of the user's own down to 0700. A symbolic link, a dangling link, a plain file or another
 * user's folder in that place gives an empty result and an error naming the folder and the reason,
 * and nothing behind the name changes. init clears whatever the last test left under that name.
 */
#include "support/TestSupport.h"
#include "update/UpdateState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class TstUpdateDownloadFolder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void createdPrivate();
    void ownFolderMadePrivate();
    void refused_data();
    void refused();
    void anotherUsersFolderRefused();

private:
    QString expectedFolder() const;
    static int mode(const QString &path);

    QTemporaryDir m_root;
};

void TstUpdateDownloadFolder::init()
{
    QVERIFY(m_root.isValid());
    QDir(expectedFolder()).removeRecursively();
    // Without the trailing slash, so that a link or plain file that refused left under the
    // folder's name is removed as well.
    QFile::remove(expectedFolder().chopped(1));
    SetUpdateDownloadRoot(m_root.path());
}

QString TstUpdateDownloadFolder::expectedFolder() const
{
    // With an effective uid of 1000 this is <root>/Mailvane-1000/, trailing slash included, as the
    // folder's result is compared.
    return m_root.path() + QStringLiteral("/Mailvane-%1/").arg(::geteuid());
}

int TstUpdateDownloadFolder::mode(const QString &path)
{
    struct stat st;
    // lstat, not stat, so a link reports its own mode rather than its target's; -1 means nothing
    // is there.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Keeps only the permission, setuid, setgid and sticky bits, so the result compares directly
    // with 0700.
    return int(st.st_mode & 07777);
}

void TstUpdateDownloadFolder::createdPrivate()
{
    // A zero mask lets the 0700 checked below come from the code under test alone; the old mask is
    // restored right after the call.
    const mode_t oldMask = ::umask(0);
    // Starts non-empty so that the check below shows a successful call clears the error.
    QString error = QStringLiteral("stale");
    const QString folder = UpdateDownloadFolder(&error);
    ::umask(oldMask);
    QCOMPARE(folder, expectedFolder());
    QVERIFY(error.isEmpty());
    QCOMPARE(mode(folder), 0700);
    QCOMPARE(VersionFilePath, expectedFolder() + QStringLiteral("Mailvane.txt"));
    // A second call finds it as it left it.
    QCOMPARE(UpdateDownloadFolder(&error), expectedFolder());
    QVERIFY(error.isEmpty());
}

void TstUpdateDownloadFolder::ownFolderMadePrivate()
{
    QVERIFY(QDir().mkdir(expectedFolder()));
    // A folder of the user's own that anyone may write into, which the call must accept and then
    // tighten to 0700.
    QVERIFY(::chmod(QFile::encodeName(expectedFolder()).constData(), 0777) == 0);
    QString error;
    QCOMPARE(UpdateDownloadFolder(&error), expectedFolder());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(mode(expectedFolder()), 0700);
}

void TstUpdateDownloadFolder::refused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("link-to-folder") << "link-to-folder"
                                    << "is a link";
    QTest::newRow("dangling-link") << "dangling-link"
                                   << "is a link";
    QTest::newRow("plain-file") << "plain-file"
                                << "is not a folder";
}

void TstUpdateDownloadFolder::refused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QTemporaryDir elsewhere;
    // A known mode on the link's target, so that any change made through the link shows up after
    // the call.
    QVERIFY(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755) == 0);
    const QString name = expectedFolder().chopped(1);
    if (kind == QLatin1String("link-to-folder"))
        QVERIFY(QFile::link(elsewhere.path(), name));
    else if (kind == QLatin1String("dangling-link"))
        QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("absent")), name));
    else
        QVERIFY(TestSupport::writeFile(name, "x"));

    QString error;
    // An empty result is how a refusal shows; the reason goes into error.
    QVERIFY(UpdateDownloadFolder(&error).isEmpty());
    QVERIFY2(error.contains(expectedFolder()) && error.contains(reason), qPrintable(error));
    // Nothing was created or changed behind the name.
    QCOMPARE(mode(elsewhere.path()), 0755);
    QVERIFY(!QFileInfo::exists(elsewhere.filePath(QStringLiteral("absent"))));
    QFile::remove(name);
}

void TstUpdateDownloadFolder::anotherUsersFolderRefused()
{
    if (::geteuid() != 0)
        QSKIP("giving a folder to another user needs root");
    QVERIFY(QDir().mkdir(expectedFolder()));
    QVERIFY(::chmod(QFile::encodeName(expectedFolder()).constData(), 0777) == 0);
    // Ownership moves away from the test's own uid, which is 0 here, so that the folder belongs to
    // another user.
    QVERIFY(::chown(QFile::encodeName(expectedFolder()).constData(), 65534, 65534) == 0);

    QString error;
    QVERIFY(UpdateDownloadFolder(&error).isEmpty());
    QVERIFY2(error.contains(QLatin1String("belongs to another user")), qPrintable(error));
    // The refused folder keeps its open mode; the call does not tighten what it does not own.
    QCOMPARE(mode(expectedFolder()), 0777);
}

QTEST_GUILESS_MAIN(TstUpdateDownloadFolder)
#include "tst_updatedownloadfolder.moc"
