/*
 * Tests how QMessageSavingThread::AppendMessageToRgeMailbox files a message from a mail store into
 * a mailbox file inside a package. Each test points the worker at a source root through prepare,
 * which sets the shared SourcePath and then takes the worker's request snapshot. init resets that
 * shared conversion state before every test. The worker maps the message's path below the root to
 * Mail/<folders>/<name>/<name>.mbox and appends a separator line, the text and one line end. It
 * gives a new file type and creator codes. Other rows cover dot mailbox names, a blocked path and
 * links planted in the package.
 */
#include "platform/FinderInfo.h"
#include "support/ConversionStateReset.h"
#include "support/TestFiles.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Written before each appended message, so a file that gets n messages gains n copies of this
// line.
const QByteArray Separator = "From - &&&&&@@@####\n";

} // namespace

class TstRgeMailboxAppender : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Resets the shared conversion state before every test, so the root that prepare set in one
    // test does not carry into the next.
    void init() { TestSupport::resetConversionState(); }

    void mailboxPath_data();
    void mailboxPath();
    void messagesOfOneMailboxShareAFile();
    void existingMailboxKeepsItsFinderInfo();
    void dotMailboxNamesStayInsideThePackage();
    void unwritableMailboxIsReported();
    void linksInTheMailTreeNotFollowed_data();
    void linksInTheMailTreeNotFollowed();

private:
    // A worker whose source root is root, as a running conversion sees it.
    void prepare(QMessageSavingThread &worker, const QString &root)
    {
        // Set first, so the snapshot taken next holds this root.
        SourcePath = root;
        worker.TakeRequestSnapshot();
    }
};

// Each row gives a root, a message path below it and the mailbox path expected inside the package.
// Every .mbox or .imapmbox folder loses its suffix, and the last one also names the file. For
// example, Mailboxes/Work.mbox/Sub.mbox/Messages/9.emlx gives Mailboxes/Work/Sub/Sub.mbox.
void TstRgeMailboxAppender::mailboxPath_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");

    const QString v2 = QStringLiteral("/U/Library/Mail/V2");
    QTest::newRow("mailbox-below-root") << v2 << v2 + QStringLiteral("/Mailboxes/Work.mbox/Messages/7.emlx")
                                        << QStringLiteral("Mail/Mailboxes/Work/Work.mbox");
    QTest::newRow("nested-mailbox") << v2 << v2 + QStringLiteral("/Mailboxes/Work.mbox/Sub.mbox/Messages/9.emlx")
                                    << QStringLiteral("Mail/Mailboxes/Work/Sub/Sub.mbox");
    QTest::newRow("imap-mailbox") << v2 << v2 + QStringLiteral("/IMAP-account/INBOX.imapmbox/Messages/3.emlx")
                                  << QStringLiteral("Mail/IMAP-account/INBOX/INBOX.mbox");
    // A local mailbox inside an IMAP mailbox gets no file of its own: message 4 of Lists.mbox goes
    // into the INBOX file.
    QTest::newRow("local-inside-imap") << v2
                                       << v2 + QStringLiteral("/IMAP-account/INBOX.imapmbox/Lists.mbox/Messages/4.emlx")
                                       << QStringLiteral("Mail/IMAP-account/INBOX/INBOX.mbox");
    // A trailing slash on the root changes nothing in the result.
    QTest::newRow("root-with-trailing-slash")
        << v2 + QStringLiteral("/") << v2 + QStringLiteral("/Mailboxes/Work.mbox/Messages/7.emlx")
        << QStringLiteral("Mail/Mailboxes/Work/Work.mbox");
    const QString work = v2 + QStringLiteral("/Mailboxes/Work.mbox");
    // When the root is itself a mailbox, its own name starts the path below Mail. In the next row
    // a mailbox inside it starts with its own name only, and Work is left out.
    QTest::newRow("root-is-mailbox") << work << work + QStringLiteral("/Messages/7.emlx")
                                     << QStringLiteral("Mail/Work/Work.mbox");
    QTest::newRow("root-is-mailbox-sub") << work << work + QStringLiteral("/Sub.mbox/Messages/9.emlx")
                                         << QStringLiteral("Mail/Sub/Sub.mbox");
    // With the root inside the mailbox, the root's own folder name, Messages, comes first, and the
    // mailbox holding the root still names the file.
    QTest::newRow("root-inside-mailbox") << work + QStringLiteral("/Messages")
                                         << work + QStringLiteral("/Messages/7.emlx")
                                         << QStringLiteral("Mail/Messages/Work/Work.mbox");
    // There is no mailbox folder on the path, so the expected file has an empty name before .mbox
    // and lies under the root's full path below Mail. {root} is filled in by mailboxPath.
    QTest::newRow("outside-any-mailbox") << QStringLiteral("/U/Mail") << QStringLiteral("/U/Mail/x/1.emlx")
                                         << QStringLiteral("Mail{root}//.mbox");
}

// Runs each row in a fresh temporary folder and appends one message. It then checks that the
// package holds exactly the expected file, with the separator, the text and one added line end.
void TstRgeMailboxAppender::mailboxPath()
{
    QFETCH(QString, root);
    QFETCH(QString, message);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The output folder's own ".mbox" must survive the removal of ".mbox".
    const QString package = dir.filePath(QStringLiteral("out.mbox/Main Identity_1.rge"));
    QVERIFY(QDir().mkpath(package));

    // The store lies below the temporary folder, so the last row's tree,
    // which repeats the root's path, stays inside it too.
    root.prepend(dir.path());
    // Both paths get the same prefix, so the message stays below the root as in the row.
    message.prepend(dir.path());
    // {root} is filled in only after the prefix is added, so the last row expects the prefixed
    // root.
    expected.replace(QStringLiteral("{root}"), root);

    QMessageSavingThread worker;
    prepare(worker, root);
    QString failure;
    QVERIFY(worker.AppendMessageToRgeMailbox("Subject: a\n\nbody\n", package, message, &failure));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // cleanPath folds the // in the last row's expected path to match the listing. The read below
    // uses the uncleaned path, which the file system resolves the same way.
    QCOMPARE(TestSupport::filesBelow(package), QStringList { QDir::cleanPath(expected) });
    QCOMPARE(TestSupport::readFile(package + QLatin1Char('/') + expected), Separator + "Subject: a\n\nbody\n" + "\n");
}

// Three messages from one mailbox go into one file, each followed by exactly one line end. So
// "first\n" ends in a blank line, the empty text becomes a bare line end, and text without a line
// end is only completed. Neither root nor package exists beforehand, so the worker makes the
// folders it needs.
void TstRgeMailboxAppender::messagesOfOneMailboxShareAFile()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("V2"));
    const QString package = dir.filePath(QStringLiteral("p.rge"));
    QMessageSavingThread worker;
    prepare(worker, root);

    const QString folder = root + QStringLiteral("/Work.mbox/Messages/");
    QVERIFY(worker.AppendMessageToRgeMailbox("first\n", package, folder + QStringLiteral("1.emlx")));
    QVERIFY(worker.AppendMessageToRgeMailbox("", package, folder + QStringLiteral("2.emlx")));
    QVERIFY(worker.AppendMessageToRgeMailbox("third, no line end", package, folder + QStringLiteral("3.emlx")));

    const QString mailbox = package + QStringLiteral("/Mail/Work/Work.mbox");
    QCOMPARE(TestSupport::filesBelow(package), QStringList { QStringLiteral("Mail/Work/Work.mbox") });
    QCOMPARE(TestSupport::readFile(mailbox),
             Separator + "first\n\n" + Separator + "\n" + Separator + "third, no line end\n");

    quint32 type = 0;
    quint32 creator = 0;
    // Type and creator are read back from extended attributes. Where the file system keeps none,
    // the rest is skipped rather than failed.
    if (!Platform::finderInfo(mailbox, &type, &creator))
        QSKIP("this file system keeps no extended attributes");
    QCOMPARE(type, Platform::fourCharCode("MBOX"));
    QCOMPARE(creator, Platform::fourCharCode("OPIM"));
}

// An existing mailbox file is appended to after its old text, with no separator put before that
// text. It keeps the type code already set on it instead of getting MBOX.
void TstRgeMailboxAppender::existingMailboxKeepsItsFinderInfo()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("V2"));
    const QString package = dir.filePath(QStringLiteral("p.rge"));
    const QString mailbox = package + QStringLiteral("/Mail/Work/Work.mbox");
    QVERIFY(TestSupport::writeFile(mailbox, "old\n"));
    if (!Platform::setFinderInfo(mailbox, Platform::fourCharCode("TEXT"), Platform::fourCharCode("ttxt")))
        QSKIP("this file system keeps no extended attributes");

    QMessageSavingThread worker;
    prepare(worker, root);
    QVERIFY(worker.AppendMessageToRgeMailbox("new\n", package, root + QStringLiteral("/Work.mbox/Messages/1.emlx")));

    QCOMPARE(TestSupport::readFile(mailbox), "old\n" + Separator + "new\n\n");
    quint32 type = 0;
    QVERIFY(Platform::finderInfo(mailbox, &type, nullptr));
    QCOMPARE(type, Platform::fourCharCode("TEXT"));
}

void TstRgeMailboxAppender::dotMailboxNamesStayInsideThePackage()
{
    // Mailboxes named "." and ".." (an IMAP server may offer them) would
    // otherwise climb out of the package once ".mbox" is taken off.
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("V2"));
    const QString package = dir.filePath(QStringLiteral("out/p.rge"));
    QVERIFY(QDir().mkpath(package));
    QMessageSavingThread worker;
    prepare(worker, root);

    QVERIFY(worker.AppendMessageToRgeMailbox("m\n", package,
                                             root + QStringLiteral("/...mbox/...mbox/..mbox/X.mbox/Messages/1.emlx")));

    // A name that would be . or .. once .mbox is removed gets a leading underscore, so ...mbox
    // gives _.. and ..mbox gives _. The listing starts at the temporary folder to show nothing was
    // written beside the package.
    QCOMPARE(TestSupport::filesBelow(dir.path()), QStringList { QStringLiteral("out/p.rge/Mail/_../_../_./X/X.mbox") });
}

// A file in place of the Mail folder makes the append return false. The message names the mailbox
// path and the system's reason, and the blocking file is left as it was.
void TstRgeMailboxAppender::unwritableMailboxIsReported()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("V2"));
    const QString package = dir.filePath(QStringLiteral("p.rge"));
    // A file where the "Mail" folder belongs stops every mailbox, root or not.
    QVERIFY(TestSupport::writeFile(package + QStringLiteral("/Mail"), "in the way"));
    QMessageSavingThread worker;
    prepare(worker, root);

    QString failure;
    QVERIFY(!worker.AppendMessageToRgeMailbox("m\n", package, root + QStringLiteral("/Work.mbox/Messages/1.emlx"),
                                              &failure));
    QCOMPARE(failure, QStringLiteral("Could not open %1/Mail/Work/Work.mbox: Not a directory").arg(package));
    QCOMPARE(TestSupport::readFile(package + QStringLiteral("/Mail")), QByteArray("in the way"));
}

// Rows plant a link at Mail, at a mailbox folder or at the mailbox file. It points outside the
// package at a folder, at an existing file, or at a name that does not exist yet.
void TstRgeMailboxAppender::linksInTheMailTreeNotFollowed_data()
{
    QTest::addColumn<QString>("link");   // inside the package
    QTest::addColumn<QString>("target"); // in the user's folder; empty for the folder itself

    QTest::newRow("mail-folder") << "Mail" << QString();
    QTest::newRow("mailbox-folder") << "Mail/Work" << QString();
    QTest::newRow("mailbox-file") << "Mail/Work/Work.mbox"
                                  << "file";
    QTest::newRow("mailbox-file-to-nothing") << "Mail/Work/Work.mbox"
                                             << "new";
}

// After the append, the link is gone and what it pointed at is unchanged, with nothing new created
// there. A fresh mailbox holds only the new message, with no earlier text before it. The type code
// is checked only where extended attributes are kept.
void TstRgeMailboxAppender::linksInTheMailTreeNotFollowed()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("V2"));
    const QString package = dir.filePath(QStringLiteral("p.rge"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(TestSupport::writeFile(elsewhere + QStringLiteral("/file"), "not ours\n"));
    const QString linkPath = package + QLatin1Char('/') + link;
    // The link's parent folders are made first so that QFile::link can place it.
    QVERIFY(QDir().mkpath(QFileInfo(linkPath).absolutePath()));
    // An empty target links to the elsewhere folder itself; otherwise the link goes to a name
    // inside it.
    QVERIFY(QFile::link(target.isEmpty() ? elsewhere : elsewhere + QLatin1Char('/') + target, linkPath));
    QMessageSavingThread worker;
    prepare(worker, root);

    QString failure;
    QVERIFY(worker.AppendMessageToRgeMailbox("m\n", package, root + QStringLiteral("/Work.mbox/Messages/1.emlx"),
                                             &failure));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(TestSupport::filesBelow(elsewhere), QStringList { QStringLiteral("file") });
    QCOMPARE(TestSupport::readFile(elsewhere + QStringLiteral("/file")), QByteArray("not ours\n"));
    QVERIFY(!QFileInfo(linkPath).isSymLink());
    QCOMPARE(TestSupport::filesBelow(package), QStringList { QStringLiteral("Mail/Work/Work.mbox") });
    const QString mailbox = package + QStringLiteral("/Mail/Work/Work.mbox");
    QCOMPARE(TestSupport::readFile(mailbox), Separator + "m\n\n");
    quint32 type = 0;
    if (Platform::finderInfo(mailbox, &type, nullptr))
        QCOMPARE(type, Platform::fourCharCode("MBOX"));
}

QTEST_GUILESS_MAIN(TstRgeMailboxAppender)
#include "tst_rgemailboxappender.moc"
