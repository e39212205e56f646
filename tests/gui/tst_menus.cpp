/*
 * Drives the converter's main window through its menu bar and the actions on it. initTestCase
 * points settings, the update download root, the preferences path and the resources and link plist
 * paths into one temporary folder, and starts a local HTTP server that serves a version file. init
 * then writes a link plist naming that server and builds a fresh window, and cleanup destroys it,
 * so each test sees the plist as init or the test itself last wrote it. Entries are found among
 * the window's direct child actions by their visible text; UrlCatcher records what an entry asks
 * to open, and ModalAnswerer records and answers the boxes shown. The shared flags
 * ConversionRunning and UpdateFound are reset around every test because several tests set them.
 */
#include "app/AboutDlg.h"
#include "app/QConverterMainWindow.h"
#include "app/Startup.h"
#include "gui/support/ModalAnswerer.h"
#include "gui/support/UrlCatcher.h"
#include "support/ConversionStateReset.h"
#include "support/HttpTestServer.h"
#include "support/LinkPlist.h"
#include "support/WaitLimit.h"
#include "update/QCheckUpdate.h"
#include "update/UpdateDownloadFolder.h"
#include "update/UpdateState.h"
#include "worker/Bundle.h"
#include "worker/ConversionState.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Returns the first direct child action whose text equals text exactly, mnemonic ampersand
// included, or null; actions owned by a menu rather than the window are not searched, so only
// entries parented to the window are found.
QAction *findAction(QWidget *window, const QString &text)
{
    const QList<QAction *> actions = window->findChildren<QAction *>(QString(), Qt::FindDirectChildrenOnly);
    for (QAction *action : actions) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Keeps list order, so comparing against an expected list checks order as well as content.
QStringList texts(const QList<QAction *> &actions)
{
    QStringList list;
    for (const QAction *action : actions)
        list.append(action->text());
    return list;
}

} // namespace

class TstMenus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void menuBarAlongTopEdge();
    void actionsInCreationOrder();
    void menus_data();
    void menus();
    void entryOpensItsTarget_data();
    void entryOpensItsTarget();
    void aboutBoxEachTime();
    void checkForUpdates();
    void noUpdateNotice_data();
    void noUpdateNotice();
    void screenshot();

private:
    // Created once per test object, so config, var-tmp and the resources path outlive every window
    // built by init.
    QTemporaryDir m_dir;
    // Started once for the whole run; its request log keeps growing across tests, which is why
    // checkForUpdates takes a count before it starts.
    HttpTestServer m_server;
    // Rebuilt by init and destroyed by cleanup, so no menu state or child dialog carries over
    // between tests.
    std::unique_ptr<QConverterMainWindow> m_window;
};

void TstMenus::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    // Native-format user settings go under the temporary folder, so settings written by the window
    // never reach the real user's configuration.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.filePath(QStringLiteral("config")));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("var-tmp"))));
    SetUpdateDownloadRoot(m_dir.filePath(QStringLiteral("var-tmp")));
    // This path is never created, so the program finds no root version preferences.
    RootVersionPreferencesPath = m_dir.filePath(QStringLiteral("absent"));
    ResourcesPath = m_dir.filePath(QStringLiteral("Mailvane.app/Contents/Resources"));
    LinkPlistPath = ResourcesPath + QStringLiteral("/MailvaneForMacLink.plist");
    QVERIFY(m_server.start());
    // The tests expect checks against this version to report that nothing newer is available.
    m_server.setBody("/updates/Mailvane.txt", "1.0.0.0\n");
}

void TstMenus::init()
{
    TestSupport::resetConversionState();
    UpdateFound = false;
    TestSupport::LinkSettings settings = TestSupport::allLinkSettings();
    // Every default key plus UpdateLink pointing at the local server's /updates/ folder, so an
    // update check requests the version file from it.
    settings.append({ QStringLiteral("UpdateLink"), m_server.url(QStringLiteral("/updates/")).toString() });
    QVERIFY(TestSupport::writeLinkPlist(LinkPlistPath, settings));
    m_window = std::make_unique<QConverterMainWindow>();
}

void TstMenus::cleanup()
{
    m_window.reset();
    TestSupport::resetConversionState();
    UpdateFound = false;
}

void TstMenus::menuBarAlongTopEdge()
{
    QConverterMainWindow &w = *m_window;
    auto *bar = w.findChild<QMenuBar *>();
    QVERIFY(bar);
    // A native bar lives outside the window, so none of the geometry below would apply.
    if (bar->isNativeMenuBar())
        QSKIP("the desktop shows the window's menus in a bar of its own");
    QCOMPARE(bar->parentWidget(), &w);
    const int height = bar->height();
    QVERIFY(height > 0);
    // The bar spans the top at the form's width, and the fixed-size window grows by exactly the
    // bar height: a 22-pixel bar gives 877 by 467, with minimum and maximum equal to that.
    QCOMPARE(bar->geometry(), QRect(0, 0, 877, height));
    QCOMPARE(w.size(), QSize(877, 445 + height));
    QCOMPARE(w.minimumSize(), w.size());
    QCOMPARE(w.maximumSize(), w.size());
    // The form moves down as a whole; what lies inside the frames stays.
    QCOMPARE(w.label_5->geometry(), QRect(-10, 350 + height, 881, 81));
    QCOMPARE(w.label->geometry(), QRect(230, 3 + height, 421, 421));
    QCOMPARE(w.StartLabel->geometry(), QRect(767, 425 + height, 108, 19));
    QCOMPARE(w.SourceComBox->geometry(), QRect(130, 10, 216, 26));

    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w, TestSupport::WaitLimitMs));
    QVERIFY(bar->isVisible());
    // Once shown, no QMenuBar may be a visible top-level widget of its own.
    for (QWidget *top : QApplication::topLevelWidgets())
        QVERIFY2(!qobject_cast<QMenuBar *>(top) || !top->isVisible(), "a menu bar stands as a window of its own");
}

void TstMenus::actionsInCreationOrder()
{
    // findChildren lists direct children in the order they became children, so this fixes the
    // window's creation order of all eight actions across both menus.
    const QList<QAction *> actions = m_window->findChildren<QAction *>(QString(), Qt::FindDirectChildrenOnly);
    const QStringList expected = { "&Help Topics...",          "&About Mailvane",
                                   "&License Agreement",       "Check for Updates...",
                                   "Email to Tarvenn Support", "View Support Section",
                                   "Submit Enquiry",           "View Knowledgebase Articles" };
    QCOMPARE(texts(actions), expected);
}

void TstMenus::menus_data()
{
    QTest::addColumn<int>("menu");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QList<int>>("roles");
    // The help rows expect whatever role a newly built QAction gets by default, rather than a
    // hard-coded enum value.
    const int noRole = int(QAction().menuRole());
    // The menu column indexes the bar's actions: 0 is the application menu, 1 the help menu.
    QTest::newRow("application") << 0 << "Mailvane"
                                 << QStringList { "&About Mailvane", "&License Agreement", "Check for Updates..." }
                                 << QList<int> { QAction::AboutRole, QAction::ApplicationSpecificRole,
                                                 QAction::ApplicationSpecificRole };
    QTest::newRow("help") << 1 << "&Help"
                          << QStringList { "&Help Topics...", "Email to Tarvenn Support", "View Support Section",
                                           "Submit Enquiry", "View Knowledgebase Articles" }
                          << QList<int>(5, noRole);
}

void TstMenus::menus()
{
    QFETCH(int, menu);
    QFETCH(QString, title);
    QFETCH(QStringList, entries);
    QFETCH(QList<int>, roles);
    auto *bar = m_window->findChild<QMenuBar *>();
    QVERIFY(bar);
    // Exactly two top-level menus, so index 1 is the last.
    QCOMPARE(bar->actions().size(), 2);
    QAction *menuAction = bar->actions().at(menu);
    QCOMPARE(menuAction->text(), title);
    QMenu *popup = menuAction->menu();
    QVERIFY(popup);
    QCOMPARE(texts(popup->actions()), entries);
    // Nothing is ever disabled, a running conversion included.
    ConversionRunning = true;
    for (int i = 0; i < entries.size(); ++i) {
        QAction *entry = popup->actions().at(i);
        QCOMPARE(int(entry->menuRole()), roles.at(i));
        // The window must be each entry's parent; that is what lets findAction and
        // actionsInCreationOrder see it.
        QCOMPARE(entry->parent(), m_window.get());
        QVERIFY(entry->isEnabled());
    }
}

void TstMenus::entryOpensItsTarget_data()
{
    // missing lists plist keys removed before the entry is used; opened lists each text UrlCatcher
    // must record, in order, and an empty list means nothing is opened.
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QStringList>("opened"); // "%R" stands for ResourcesPath

    QTest::newRow("help-topics") << "&Help Topics..." << QStringList() << QStringList { "file://%R/help/Mailvane.htm" };
    // The window's help button is clicked instead of an action and must open the same page as the
    // menu entry.
    QTest::newRow("help-button") << "helpButton" << QStringList() << QStringList { "file://%R/help/Mailvane.htm" };
    QTest::newRow("license") << "&License Agreement" << QStringList() << QStringList { "file://%R/Eula.pdf" };
    QTest::newRow("email") << "Email to Tarvenn Support" << QStringList() << QStringList { "mailto:help@example.org" };
    // Without the EmailToSupport key the entry still opens a bare mailto: with no address.
    QTest::newRow("email-missing") << "Email to Tarvenn Support" << QStringList { "EmailToSupport" }
                                   << QStringList { "mailto:" };
    QTest::newRow("view-support") << "View Support Section" << QStringList()
                                  << QStringList { "https://support.example.org/" };
    QTest::newRow("enquiry") << "Submit Enquiry" << QStringList()
                             << QStringList { "https://support.example.org/enquiry" };
    QTest::newRow("knowledgebase") << "View Knowledgebase Articles" << QStringList()
                                   << QStringList { "https://support.example.org/kb" };
    // An empty address is no URL: no handler can be asked to open it.
    QTest::newRow("knowledgebase-missing")
        << "View Knowledgebase Articles" << QStringList { "KBLink" } << QStringList();
}

void TstMenus::entryOpensItsTarget()
{
    QFETCH(QString, entry);
    QFETCH(QStringList, missing);
    QFETCH(QStringList, opened);
    opened.replaceInStrings(QStringLiteral("%R"), ResourcesPath);
    // This replaces the plist init wrote, UpdateLink included, after the window was built; the
    // missing-key rows pass only if the entry reads the plist when it is used.
    QVERIFY(
        TestSupport::writeLinkPlist(LinkPlistPath, TestSupport::withoutKeys(TestSupport::allLinkSettings(), missing)));

    // Created before the trigger, and compared right after it, so the open request must happen
    // within the trigger or click.
    UrlCatcher catcher;
    if (entry == QLatin1String("helpButton")) {
        QTest::mouseClick(m_window->helpButton, Qt::LeftButton);
    } else {
        QAction *action = findAction(m_window.get(), entry);
        QVERIFY(action);
        action->trigger();
    }
    QCOMPARE(catcher.openedTexts(), opened);
}

void TstMenus::aboutBoxEachTime()
{
    QAction *about = findAction(m_window.get(), QStringLiteral("&About Mailvane"));
    QVERIFY(about);
    // Each trigger must build a new modal AboutDlg child while returning at once; the first box,
    // closed with OK, stays behind as a hidden child.
    about->trigger();
    QList<AboutDlg *> boxes = m_window->findChildren<AboutDlg *>();
    QCOMPARE(boxes.size(), 1);
    AboutDlg *first = boxes.first();
    QVERIFY(first->isVisible());
    QVERIFY(first->isModal());
    QCOMPARE(QApplication::activeModalWidget(), first);
    QTest::mouseClick(first->OkButton, Qt::LeftButton);
    QVERIFY(first->isHidden());

    // The settings are read anew for the next box.
    QVERIFY(
        TestSupport::writeLinkPlist(LinkPlistPath, { { QStringLiteral("ReachUsName1"), QStringLiteral("Changed") } }));
    about->trigger();
    boxes = m_window->findChildren<AboutDlg *>();
    QCOMPARE(boxes.size(), 2);
    QVERIFY(boxes.contains(first));
    // Whichever of the two is not the first box is the new one; findChildren order is not relied
    // on.
    AboutDlg *second = boxes.at(boxes.at(0) == first ? 1 : 0);
    QVERIFY(first->isHidden());
    QVERIFY(second->isVisible());
    QCOMPARE(second->ReachLabel1->text(), QStringLiteral("Changed"));
    QCOMPARE(first->ReachLabel1->text(), QStringLiteral("Office 1"));
    // Closes the second box so no modal dialog is left open when the window is destroyed.
    second->reject();
}

void TstMenus::checkForUpdates()
{
    // The server's log is shared by every test, so only requests after this count are looked at.
    const qsizetype before = m_server.requests().size();
    ModalAnswerer answerer;
    QAction *check = findAction(m_window.get(), QStringLiteral("Check for Updates..."));
    QVERIFY(check);

    ConversionRunning = true;
    check->trigger();
    // While a conversion runs, the entry must create no QCheckUpdate at all, and so sends no
    // request.
    QVERIFY(m_window->findChildren<QCheckUpdate *>().isEmpty());

    // After the conversion the same entry checks; two checks that find
    // nothing newer tell so once each.
    ConversionRunning = false;
    check->trigger();
    check->trigger();
    // Each check leaves its own hidden QCheckUpdate child, so two checks give two.
    const QList<QCheckUpdate *> checkers = m_window->findChildren<QCheckUpdate *>();
    QCOMPARE(checkers.size(), 2);
    for (QCheckUpdate *checker : checkers)
        QVERIFY(checker->isHidden());
    // The notices may come after the triggers return, once the replies arrive, hence the timed
    // wait.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 2, TestSupport::WaitLimitMs);
    for (const ModalAnswerer::Seen &seen : answerer.seen()) {
        QCOMPARE(seen.title, QStringLiteral("Mailvane"));
        QCOMPARE(seen.text, QStringLiteral("There are no updates available.\n"));
        QCOMPARE(seen.icon, QMessageBox::Information);
        QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(seen.hasParent);
    }
    // Only the two checks after the conversion reached the server.
    QCOMPARE(m_server.requests().size() - before, qsizetype(2));
    for (qsizetype i = before; i < m_server.requests().size(); ++i)
        QCOMPARE(m_server.requests().at(i).target, QByteArray("/updates/Mailvane.txt"));
}

void TstMenus::noUpdateNotice_data()
{
    // With UpdateFound already true, NoUpdateAvailable is expected to show no notice at all; with
    // false, exactly one.
    QTest::addColumn<bool>("updateFound");
    QTest::addColumn<int>("notices");
    QTest::newRow("nothing-offered-yet") << false << 1;
    QTest::newRow("offer-opened-before") << true << 0;
}

void TstMenus::noUpdateNotice()
{
    QFETCH(bool, updateFound);
    QFETCH(int, notices);
    ModalAnswerer answerer;
    UpdateFound = updateFound;
    // The box is modal: the call returns once it has been answered.
    QVERIFY(QMetaObject::invokeMethod(m_window.get(), "NoUpdateAvailable"));
    QCOMPARE(answerer.seen().size(), notices);
    if (notices)
        QCOMPARE(answerer.seen().first().text, QStringLiteral("There are no updates available.\n"));
}

void TstMenus::screenshot()
{
    // Only checks that a grab of the shown window matches its size and can be saved under the
    // build folder.
    const QString folder = QStringLiteral(MAILVANE_BINARY_DIR "/screenshots");
    QVERIFY(QDir().mkpath(folder));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    const QPixmap picture = m_window->grab();
    QCOMPARE(picture.size(), m_window->size());
    QVERIFY(picture.save(folder + QStringLiteral("/main-window-menu-bar.png")));
}

QTEST_MAIN(TstMenus)
#include "tst_menus.moc"
