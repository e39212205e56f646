/*
 * Tests the minor offer (QShowUpdate) and the major offer (QMajorUpdate): their forms and window
 * settings, the version they read from the version file, and what Cancel and the confirm button
 * do. initTestCase runs once and sets up a download root, a signed bundle as the running program,
 * link settings that point at a local server, and a package response that never finishes. That way
 * a download opened by confirming stays under way for the rest of the test. Before each test, init
 * writes a fresh version file and creates a parent widget. Every offer is made as a child of that
 * widget, so cleanup deleting it also deletes the offers and any download dialog under them.
 */
#include "support/HttpTestServer.h"
#include "support/LinkPlist.h"
#include "support/TestFiles.h"
#include "support/UpdatePackage.h"
#include "support/WaitLimit.h"
#include "update/BundleInstaller.h"
#include "update/QDownloadApp.h"
#include "update/QMajorUpdate.h"
#include "update/QShowUpdate.h"
#include "update/ServerText.h"
#include "update/UpdateDownloadFolder.h"
#include "update/UpdateState.h"
#include "worker/Bundle.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>

class TstUpdateOffer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void form_data();
    void form();
    void windowSettings();
    void versionShownAsRead_data();
    void versionShownAsRead();
    void cancelRemovesVersionFile_data();
    void cancelRemovesVersionFile();
    void confirmingOpensDownloadOnce_data();
    void confirmingOpensDownloadOnce();

private:
    QDialog *makeOffer(bool major);
    static QString plainText(const QString &richText);

    QTemporaryDir m_root;
    HttpTestServer m_server;
    QPointer<QWidget> m_checker;
};

void TstUpdateOffer::initTestCase()
{
    QVERIFY(m_root.isValid());
    SetUpdateDownloadRoot(m_root.path());
    // Makes the download folder, so that init can write the version file into it.
    QVERIFY(!UpdateDownloadFolder().isEmpty());

    // A signed program whose package download starts and then waits: the
    // server sends its header and nothing more, and no timeout ends it.
    const QString installed = m_root.filePath(QStringLiteral("apps/Mailvane.app"));
    const QString key = m_root.filePath(QStringLiteral("release.key"));
    QVERIFY(UpdatePackage::makeBundle(installed, "old"));
    QVERIFY(UpdatePackage::newKey(key));
    QVERIFY(UpdatePackage::sign(key, installed));
    // Points the installer at the signed bundle made above, as the program that is running.
    BundleInstaller::SetRunningBundlePath(installed);
    QVERIFY(m_server.start());
    HttpTestServer::Response waiting;
    // Promises 1000 bytes, but with zero body bytes before closing and stall set, no body byte is
    // ever sent.
    waiting.headers = { { "Content-Length", "1000" } };
    waiting.closeAfterBodyBytes = 0;
    waiting.stall = true;
    m_server.setResponse("/updates/Mailvane.zip", waiting);
    UpdateLimits.transferTimeoutMs = 0;
    UpdateLimits.minimumRate = 0;
    // Link settings whose UpdateLink is the server's /updates/ URL, so the package request reaches
    // the stalled response set above.
    LinkPlistPath = m_root.filePath(QStringLiteral("MailvaneForMacLink.plist"));
    QVERIFY(TestSupport::writeLinkPlist(
        LinkPlistPath, { { QStringLiteral("UpdateLink"), m_server.url(QStringLiteral("/updates/")).toString() } }));
}

void TstUpdateOffer::cleanupTestCase()
{
    BundleInstaller::SetRunningBundlePath(QString());
    // Puts back the default limits that initTestCase turned off.
    UpdateLimits = UpdateLimitValues();
}

void TstUpdateOffer::init()
{
    // Rewritten before every test, because some tests remove or change the file.
    QVERIFY(TestSupport::writeFile(VersionFilePath, "1.0.0.2\n"));
    // A QPointer, so cleanup's delete is harmless if the widget is already gone.
    m_checker = new QWidget;
}

void TstUpdateOffer::cleanup()
{
    // Also deletes, as its children, every offer and download dialog the test created.
    delete m_checker;
}

QDialog *TstUpdateOffer::makeOffer(bool major)
{
    // Both kinds are parented by m_checker, which windowSettings checks.
    if (major)
        return new QMajorUpdate(m_checker);
    return new QShowUpdate(m_checker);
}

QString TstUpdateOffer::plainText(const QString &richText)
{
    // Strips the label's markup, so comparisons see only the words; trimmed drops surrounding
    // blanks and line ends.
    QTextDocument document;
    document.setHtml(richText);
    return document.toPlainText().trimmed();
}

void TstUpdateOffer::form_data()
{
    QTest::addColumn<bool>("major");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");

    // Each row names a child by objectName with its exact geometry; an empty text on a label marks
    // the picture label, which has no text and a 481x369 minimum size.
    QTest::newRow("minor-picture") << false << "label_2" << QRect(0, 0, 481, 369) << QString();
    QTest::newRow("minor-heading") << false << "label" << QRect(150, 40, 341, 41)
                                   << "A new version of Mailvane is available.";
    QTest::newRow("minor-update") << false << "UpdateButton" << QRect(370, 320, 113, 32) << "Update";
    QTest::newRow("minor-cancel") << false << "CancelButton" << QRect(240, 320, 113, 32) << "Cancel";
    QTest::newRow("minor-hint") << false << "label_4" << QRect(150, 250, 331, 61)
                                << "Click on Update button to download the new version of Mailvane.";
    QTest::newRow("minor-details") << false << "textEdit" << QRect(150, 110, 331, 121) << QString();

    QTest::newRow("major-picture") << true << "label_2" << QRect(0, 0, 481, 369) << QString();
    QTest::newRow("major-heading") << true << "label" << QRect(150, 20, 341, 41)
                                   << "A new version of Mailvane is available.";
    QTest::newRow("major-install") << true << "UpdateButton" << QRect(370, 320, 113, 32) << "Install";
    QTest::newRow("major-cancel") << true << "CancelButton" << QRect(240, 320, 113, 32) << "Cancel";
    QTest::newRow("major-hint") << true << "label_4" << QRect(150, 260, 331, 61)
                                << "Click on Install button to download the new version of Mailvane.";
    QTest::newRow("major-details") << true << "textEdit" << QRect(150, 180, 331, 71) << QString();
    QTest::newRow("major-warning")
        << true << "label_3" << QRect(150, 60, 331, 120)
        << "A new major version of Mailvane is available now. Do you wish to upgrade to new version?"
           "\n\nInstalling new version of Mailvane will remove all old version files.";
}

void TstUpdateOffer::form()
{
    QFETCH(bool, major);
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    QDialog *offer = makeOffer(major);
    auto *widget = offer->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    // The kind of widget decides the checks: label, button, or else it must be the read-only
    // details box.
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        if (text.isEmpty()) {
            QVERIFY(label->text().isEmpty());
            QCOMPARE(label->minimumSize(), QSize(481, 369));
        } else {
            QCOMPARE(plainText(label->text()), text);
            QVERIFY(label->wordWrap());
            QCOMPARE(label->font().family(), QStringLiteral("Lucida Grande"));
        }
    } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QCOMPARE(button->text(), text);
    } else {
        auto *details = qobject_cast<QTextEdit *>(widget);
        QVERIFY(details);
        QVERIFY(details->isReadOnly());
        QCOMPARE(details->frameShape(), QFrame::StyledPanel);
        QCOMPARE(details->font().pointSize(), 11);
        const QPalette palette = details->palette();
        // Light and BrightText are the same in every colour group, while Base differs in the
        // Disabled group, so Base is checked group by group below.
        for (QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
            QCOMPARE(palette.color(group, QPalette::Light), QColor(208, 208, 208));
            QCOMPARE(palette.color(group, QPalette::BrightText), QColor(186, 186, 186));
        }
        // Base is 240,240,240 when active or inactive and 212,208,200 when disabled.
        QCOMPARE(palette.color(QPalette::Active, QPalette::Base), QColor(240, 240, 240));
        QCOMPARE(palette.color(QPalette::Inactive, QPalette::Base), QColor(240, 240, 240));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::Base), QColor(212, 208, 200));
    }
}

void TstUpdateOffer::windowSettings()
{
    QDialog *minor = makeOffer(false);
    QDialog *major = makeOffer(true);
    // The object names tell the two dialog classes apart.
    QCOMPARE(minor->objectName(), QStringLiteral("ShowUpdateAvail"));
    QCOMPARE(major->objectName(), QStringLiteral("ShowMajorVerAvail"));
    for (QDialog *offer : { minor, major }) {
        QVERIFY(offer->windowTitle().isEmpty());
        QCOMPARE(offer->windowModality(), Qt::ApplicationModal);
        QCOMPARE(offer->size(), QSize(491, 366));
        QCOMPARE(offer->parent(), m_checker.data());
    }
    // Only the major offer may be resized.
    QCOMPARE(minor->minimumSize(), QSize(491, 366));
    QCOMPARE(minor->maximumSize(), QSize(491, 366));
    // The major offer's maximum is not pinned to its size, so it can grow.
    QVERIFY(major->maximumSize() != QSize(491, 366));
}

void TstUpdateOffer::versionShownAsRead_data()
{
    QTest::addColumn<bool>("major");
    QTest::addColumn<QByteArray>("file"); // "-" for no file at all
    QTest::addColumn<QString>("shown");

    for (bool major : { false, true }) {
        const char *kind = major ? "major-" : "minor-";
        // The kind prefix keeps each tag unique, since both kinds get the same rows.
        QTest::newRow(QByteArray(kind).append("plain").constData())
            << major << QByteArray("2.0.0.0\n9.9.9.9\n") << "Update: Mailvane 2.0.0.0";
        QTest::newRow(QByteArray(kind).append("blanks-kept").constData())
            << major << QByteArray("  1.0.0.2 \r\n") << "Update: Mailvane   1.0.0.2 ";
        QTest::newRow(QByteArray(kind).append("markup-as-text").constData())
            << major << QByteArray("<b>2.0</b>\n") << "Update: Mailvane <b>2.0</b>";
        QTest::newRow(QByteArray(kind).append("bare-cr-line-end").constData())
            << major << QByteArray("1.0.0.2\r9.9.9.9\n") << "Update: Mailvane 1.0.0.2";
        // The check trims these off, so it offers the version.
        QTest::newRow(QByteArray(kind).append("controls-as-blanks").constData())
            << major << QByteArray("\t\t1.0.0.2\v\f\n") << "Update: Mailvane  1.0.0.2 ";
        QTest::newRow(QByteArray(kind).append("long-padding-cut").constData())
            << major << "1.0.0.2" + QByteArray(4000, ' ') + '\n'
            << "Update: Mailvane 1.0.0.2" + QString(ServerText::MaxShown - 10, QLatin1Char(' ')) + "...";
        QTest::newRow(QByteArray(kind).append("no-file").constData())
            << major << QByteArray("-") << "Update: Mailvane ";
    }
}

void TstUpdateOffer::versionShownAsRead()
{
    QFETCH(bool, major);
    QFETCH(QByteArray, file);
    QFETCH(QString, shown);

    if (file == "-")
        QVERIFY(QFile::remove(VersionFilePath));
    else
        QVERIFY(TestSupport::writeFile(VersionFilePath, file));

    const QString expectedLine = file == "-" ? QString() : shown.mid(int(qstrlen("Update: Mailvane ")));
    QCOMPARE(major ? QMajorUpdate::ReadDownloadedVersion() : QShowUpdate::ReadDownloadedVersion(), expectedLine);

    QDialog *offer = makeOffer(major);
    const QString details = offer->findChild<QTextEdit *>(QStringLiteral("textEdit"))->toPlainText();
    const QString entry = QStringLiteral("New version details: \n") + shown + QStringLiteral("\n");
    // The entry must close the details text, and at most one more character may come before it.
    QVERIFY2(details.endsWith(entry), qPrintable(details));
    QVERIFY2(details.size() <= entry.size() + 1, qPrintable(details));

    // Read once: a later change of the file does not reach the dialog.
    QVERIFY(TestSupport::writeFile(VersionFilePath, "7.7.7.7\n"));
    QCOMPARE(offer->findChild<QTextEdit *>(QStringLiteral("textEdit"))->toPlainText(), details);
}

void TstUpdateOffer::cancelRemovesVersionFile_data()
{
    QTest::addColumn<bool>("major");
    QTest::addColumn<bool>("fileThere");
    QTest::newRow("minor") << false << true;
    QTest::newRow("major") << true << true;
    QTest::newRow("minor-file-gone") << false << false;
}

void TstUpdateOffer::cancelRemovesVersionFile()
{
    QFETCH(bool, major);
    QFETCH(bool, fileThere);

    QDialog *offer = makeOffer(major);
    offer->show();
    // The offer is shown and exposed first, so the click reaches a window on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(offer, TestSupport::WaitLimitMs));
    if (!fileThere)
        QVERIFY(QFile::remove(VersionFilePath));
    QTest::mouseClick(offer->findChild<QPushButton *>(QStringLiteral("CancelButton")), Qt::LeftButton);
    QVERIFY(!offer->isVisible());
    // Either way, no version file is left after Cancel.
    QVERIFY(!QFile::exists(VersionFilePath));
    // Cancel opens no download dialog.
    QVERIFY(!offer->findChild<QDownloadApp *>());
    // Hidden, not deleted: it stays with its parent.
    QCOMPARE(m_checker->findChildren<QDialog *>().size(), 1);

    // Closed by the window's own button, an offer leaves the file in place.
    QVERIFY(TestSupport::writeFile(VersionFilePath, "1.0.0.2\n"));
    QDialog *again = makeOffer(major);
    again->show();
    QVERIFY(QTest::qWaitForWindowExposed(again, TestSupport::WaitLimitMs));
    // close() stands for the window's own close button here.
    again->close();
    QVERIFY(QFile::exists(VersionFilePath));
}

void TstUpdateOffer::confirmingOpensDownloadOnce_data()
{
    QTest::addColumn<bool>("major");
    QTest::newRow("minor") << false;
    QTest::newRow("major") << true;
}

void TstUpdateOffer::confirmingOpensDownloadOnce()
{
    QFETCH(bool, major);

    QDialog *offer = makeOffer(major);
    offer->show();
    QVERIFY(QTest::qWaitForWindowExposed(offer, TestSupport::WaitLimitMs));
    auto *confirm = offer->findChild<QPushButton *>(QStringLiteral("UpdateButton"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    // The offer is gone with the first click, so a second one reaches nothing.
    QTest::mouseClick(confirm, Qt::LeftButton);

    QVERIFY(!offer->isVisible());
    const QList<QDownloadApp *> downloads = offer->findChildren<QDownloadApp *>();
    // Only one download dialog, even after two clicks.
    QCOMPARE(downloads.size(), 1);
    QVERIFY(downloads.first()->isVisible());
    // A child of the offer, so it is deleted with m_checker; the stalled response keeps it visible
    // and under way.
    QCOMPARE(downloads.first()->parent(), offer);
    // The package download removes the version file as it starts.
    QVERIFY(!QFile::exists(VersionFilePath));
}

QTEST_MAIN(TstUpdateOffer)
#include "tst_updateoffer.moc"
