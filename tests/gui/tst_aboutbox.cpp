/*
 * Checks the about dialog against its form and its data sources. It covers which child widgets
 * exist and in what order, each widget's geometry, font and text, and the dialog's fixed size and
 * palette. The contact and link rows come from a settings plist that lives in a temporary
 * directory; init rewrites the full plist before each test, and single tests drop keys or the
 * whole file to see which rows blank out and which hide. The version selectors are answered by a
 * stub that cleanup removes after each test. One test compares against the host's os-release file,
 * link clicks go to a UrlCatcher, and the last test saves a picture of the dialog.
 */
#include "app/AboutDlg.h"
#include "gui/support/ShownText.h"
#include "gui/support/UrlCatcher.h"
#include "platform/SystemVersion.h"
#include "support/LinkPlist.h"
#include "support/TestFiles.h"
#include "support/WaitLimit.h"
#include "worker/Bundle.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

// Answers 'sysv' and 'sys3' with the given values; a missing one fails.
void answerSystemVersion(std::optional<qint32> sysv, std::optional<qint32> sys3)
{
    // The lambda captures both optionals by value, so the stub keeps answering after this function
    // returns, until cleanup replaces it.
    Platform::setGestaltAnswer([sysv, sys3](quint32 selector, qint32 *response) {
        // Only the two version selectors get a value; any other selector gets an empty optional.
        const std::optional<qint32> &value = selector == Platform::SystemVersionSelector ? sysv
            : selector == Platform::SystemVersionBugFixSelector                          ? sys3
                                                                                         : std::nullopt;
        // An empty optional makes the call fail and leaves *response untouched, which is how
        // systemInformation's -1 rows make the bug-fix selector fail.
        if (!value)
            return false;
        *response = *value;
        return true;
    });
}

// Each row pairs a label's object name with the settings key whose value that label shows
// verbatim. The same table serves the full-settings check and the missing-file check.
const char *const contactRows[][2] = {
    { "ReachLabel1", "ReachUsName1" }, { "ReachLabel2", "ReachUsName2" }, { "ReachLabel3", "ReachUsName3" },
    { "ReachLabel4", "ReachUsName4" }, { "ReachLabel5", "ReachUsName5" }, { "ReachLabel6", "ReachUsName6" },
    { "SkypeLabel", "SkypeID" },       { "ReachNo1", "ReachUsNo1" },      { "ReachNo2", "ReachUsNo2" },
    { "ReachNo3", "ReachUsNo3" },      { "ReachNo4", "ReachUsNo4" },      { "ReachNo5", "ReachUsNo5" },
    { "ReachNo6", "ReachUsNo6" },      { "SkypeNo", "SkypeLink" },
};

// A link row: the label shows the value of nameKey as anchor text, and the anchor points at prefix
// followed by the value of linkKey. Only the contact row has a non-empty prefix.
struct LinkRow
{
    const char *label, *nameKey, *linkKey, *prefix;
};
const LinkRow linkRows[] = {
    { "ContactLabel", "ContactSalesName", "ContactSalesLink", "mailto:" },
    { "WebsiteLabel", "WebsiteName", "WebsiteLink", "" },
    { "TicketLabel", "SubmitEnquiryName", "SubmitEnquiryLink", "" },
    { "KnowledgeLabel", "KBName", "KBLink", "" },
};

// Linear search over the key-value pairs. An absent key gives an empty string, so a row whose key
// is missing is expected to show nothing.
QString valueOf(const TestSupport::LinkSettings &settings, const QString &key)
{
    for (const auto &[k, v] : settings) {
        if (k == key)
            return v;
    }
    return QString();
}

// Contact and link rows share one font: the form's family at 10 points, neither bold nor italic.
void checkContactFont(QLabel *label)
{
    QCOMPARE(label->font().family(), QStringLiteral("Lucida Grande"));
    QCOMPARE(label->font().pointSize(), 10);
    QVERIFY(!label->font().bold());
    QVERIFY(!label->font().italic());
}

} // namespace

// QtTest runs the private slots in declaration order, calling init before each test function and
// cleanup after it; each _data slot feeds rows to the function of the same name.
class TstAboutBox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void widgetsInFormOrder();
    void form_data();
    void form();
    void dialogSettings();
    void okHidesTheBox();
    void allContactEntries();
    void missingSettingsFile();
    void missingNumberLeavesBlank();
    void linkEntries_data();
    void linkEntries();
    void linkOpensItsTarget_data();
    void linkOpensItsTarget();
    void systemInformation_data();
    void systemInformation();
    void systemInformationFromRelease();
    void screenshot();

private:
    // Lives for the whole test case, so the plist path stored in initTestCase stays valid across
    // tests.
    QTemporaryDir m_dir;
};

void TstAboutBox::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // LinkPlistPath is the global the dialog reads its contact settings from. Pointing it into the
    // temporary directory keeps every test on a file it controls.
    LinkPlistPath = m_dir.filePath(QStringLiteral("MailvaneForMacLink.plist"));
}

void TstAboutBox::init()
{
    // Rewritten before every test because missingSettingsFile deletes the file and other tests
    // write partial key sets.
    QVERIFY(TestSupport::writeLinkPlist(LinkPlistPath, TestSupport::allLinkSettings()));
    // The default answer, 0x1068 with bug-fix 8, is the one the systemInformation data maps to
    // "10.6.8".
    answerSystemVersion(0x1068, 8);
}

void TstAboutBox::cleanup()
{
    // Removes the stub so that one test's version answer never reaches the next test.
    Platform::setGestaltAnswer({});
}

void TstAboutBox::widgetsInFormOrder()
{
    AboutDlg dialog(nullptr);
    QStringList names;
    // children() keeps creation order, so the expected string pins the order in which the form
    // builds its widgets; non-widget children are skipped.
    for (QObject *child : dialog.children()) {
        if (child->isWidgetType())
            names.append(child->objectName());
    }
    const QString expected = QStringLiteral(
        "LabelPixmap label label_3 label_4 label_5 label_9 label_12 label_10 label_11 label_13 label_14 label_16 "
        "OSLabel label_18 VersionLabel ReachLabel1 ReachNo2 ReachLabel3 ReachNo3 ReachLabel4 ReachNo4 ReachLabel5 "
        "ReachNo5 SkypeLabel SkypeNo ReachLabel2 ContactLabel OkButton label_2 TicketLabel KnowledgeLabel "
        "WebsiteLabel ReachNo1 ReachLabel6 ReachNo6");
    QCOMPARE(names.join(QLatin1Char(' ')), expected);
}

void TstAboutBox::form_data()
{
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("text");

    struct Row
    {
        const char *name;
        QRect geometry;
        const char *family;
        int pointSize;
        bool bold;
        const char *text; // nullptr: filled from the settings
    };
    const char *lucida = "Lucida Grande";
    // Geometries are in dialog coordinates. An empty family means the widget keeps the default
    // font. A null text marks a row whose content comes from settings or the system, so form()
    // leaves its text unchecked.
    const Row rows[] = {
        { "LabelPixmap", { 137, 8, 103, 98 }, "", 1, false, "" },
        { "label", { 59, 115, 260, 17 }, lucida, 17, false, "Mailvane" },
        { "label_3", { 24, 135, 122, 16 }, lucida, 12, true, "Product Information" },
        { "label_4", { 24, 156, 101, 15 }, lucida, 12, false, "Product Name " },
        { "label_13", { 160, 156, 230, 16 }, lucida, 12, false, ": Mailvane" },
        { "label_5", { 24, 175, 106, 15 }, lucida, 12, false, "Product Version " },
        { "label_14", { 160, 175, 169, 15 }, lucida, 12, false, ": 1.0.0.0" },
        { "label_9", { 24, 211, 128, 15 }, lucida, 12, true, "System Information" },
        { "label_10", { 24, 230, 115, 15 }, lucida, 12, false, "Operating System" },
        { "label_16", { 160, 230, 11, 15 }, lucida, 10, false, ":" },
        { "OSLabel", { 165, 230, 180, 15 }, lucida, 10, false, nullptr },
        { "label_11", { 24, 248, 103, 15 }, lucida, 12, false, "Version" },
        { "label_18", { 160, 248, 11, 15 }, lucida, 10, false, ":" },
        { "VersionLabel", { 165, 248, 185, 15 }, "", 10, false, nullptr },
        { "label_12", { 24, 265, 73, 15 }, lucida, 12, true, "Reach Us" },
        { "label_2", { 60, 409, 281, 20 }, lucida, 12, false, nullptr },
        { "OkButton", { 165, 430, 59, 26 }, "", 11, true, "OK" },
        { "ReachLabel1", { 24, 281, 126, 15 }, lucida, 10, false, nullptr },
        { "ReachNo1", { 160, 281, 131, 15 }, lucida, 10, false, nullptr },
        { "ReachLabel2", { 24, 296, 118, 15 }, lucida, 10, false, nullptr },
        { "ReachNo2", { 160, 296, 139, 15 }, lucida, 10, false, nullptr },
        { "ReachLabel3", { 24, 311, 113, 15 }, lucida, 10, false, nullptr },
        { "ReachNo3", { 160, 311, 151, 15 }, lucida, 10, false, nullptr },
        { "ReachLabel4", { 24, 326, 105, 15 }, lucida, 10, false, nullptr },
        { "ReachNo4", { 160, 326, 181, 15 }, lucida, 10, false, nullptr },
        { "ReachLabel5", { 24, 341, 113, 15 }, lucida, 10, false, nullptr },
        { "ReachNo5", { 160, 341, 161, 15 }, lucida, 10, false, nullptr },
        { "ReachLabel6", { 24, 356, 121, 15 }, lucida, 10, false, nullptr },
        { "ReachNo6", { 160, 356, 141, 15 }, lucida, 10, false, nullptr },
        { "SkypeLabel", { 24, 371, 113, 15 }, lucida, 10, false, nullptr },
        { "SkypeNo", { 160, 371, 181, 15 }, lucida, 10, false, nullptr },
        { "ContactLabel", { 16, 387, 81, 17 }, lucida, 10, false, nullptr },
        { "WebsiteLabel", { 103, 387, 86, 17 }, lucida, 10, false, nullptr },
        { "TicketLabel", { 200, 387, 76, 17 }, lucida, 10, false, nullptr },
        { "KnowledgeLabel", { 283, 387, 81, 17 }, lucida, 10, false, nullptr },
    };
    // The data tag is the widget's object name; form() looks the widget up by it.
    for (const Row &row : rows) {
        QTest::newRow(row.name) << row.geometry << QString::fromLatin1(row.family) << row.pointSize << row.bold
                                << (row.text ? QString::fromUtf8(row.text) : QStringLiteral("<filled>"));
    }
}

void TstAboutBox::form()
{
    QFETCH(QRect, geometry);
    QFETCH(QString, family);
    QFETCH(int, pointSize);
    QFETCH(bool, bold);
    QFETCH(QString, text);

    AboutDlg dialog(nullptr);
    // currentDataTag() returns the row's name, which here is the object name to look up.
    auto *widget = dialog.findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(widget);
    // The widget must be a direct child of the dialog, otherwise its geometry would be relative to
    // some other parent.
    QCOMPARE(widget->parentWidget(), &dialog);
    QCOMPARE(widget->geometry(), geometry);
    // An empty family in the data means the form sets none, so the widget's family must equal a
    // default-constructed QFont's family.
    if (!family.isEmpty())
        QCOMPARE(widget->font().family(), family);
    else
        QCOMPARE(widget->font().family(), QFont().family());
    QCOMPARE(widget->font().pointSize(), pointSize);
    QCOMPARE(widget->font().bold(), bold);
    // Rows marked "<filled>" skip the text check, because their text depends on the plist or on
    // the system answers.
    if (text != QLatin1String("<filled>"))
        QCOMPARE(shownText(widget), text);
}

void TstAboutBox::dialogSettings()
{
    AboutDlg dialog(nullptr);
    QCOMPARE(dialog.objectName(), QStringLiteral("AboutDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Mailvane"));
    // Size, minimum and maximum are all 388x463, so the dialog cannot be resized; screenshot
    // checks the same size.
    QCOMPARE(dialog.size(), QSize(388, 463));
    QCOMPARE(dialog.minimumSize(), QSize(388, 463));
    QCOMPARE(dialog.maximumSize(), QSize(388, 463));
    QVERIFY(dialog.isModal());
    QVERIFY(dialog.autoFillBackground());
    // The dialog itself uses point size 1. Every widget that shows text sets its own size in the
    // form, and LabelPixmap inherits the 1.
    QCOMPARE(dialog.font().pointSize(), 1);
    // Base and Window use the same grey in the active, inactive and disabled groups, so the dialog
    // looks the same whether or not it has focus.
    for (QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        for (QPalette::ColorRole role : { QPalette::Base, QPalette::Window })
            QCOMPARE(dialog.palette().color(group, role), QColor(223, 223, 223));
    }
    QVERIFY(dialog.LabelPixmap->hasScaledContents());
    // A 128x128 picture scaled into a 103x98 label, as hasScaledContents allows.
    QCOMPARE(dialog.LabelPixmap->pixmap().size(), QSize(128, 128));
    QCOMPARE(dialog.OkButton->focusPolicy(), Qt::StrongFocus);
    for (QLabel *label : { dialog.ContactLabel, dialog.WebsiteLabel, dialog.TicketLabel, dialog.KnowledgeLabel })
        QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(dialog.label_3->text().contains(QLatin1String("text-decoration: underline")));
    QVERIFY(dialog.label->text().contains(QLatin1String("font-family:'Lucida Grande'")));
    QVERIFY(dialog.label->text().contains(QLatin1String("font-size:11pt; font-weight:600")));
    // label_2 has no fixed text in the form data; the only requirement here is that it shows
    // something other than blanks.
    QVERIFY(!shownText(dialog.label_2).trimmed().isEmpty());
}

void TstAboutBox::okHidesTheBox()
{
    // The parent owns the dialog and deletes it at the end of the test.
    QWidget parent;
    auto *dialog = new AboutDlg(&parent);
    dialog->show();
    // Waits until the window is exposed, so the synthetic click reaches a shown button.
    QVERIFY(QTest::qWaitForWindowExposed(dialog, TestSupport::WaitLimitMs));
    QTest::mouseClick(dialog->OkButton, Qt::LeftButton);
    QVERIFY(dialog->isHidden());
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    // After OK the dialog is hidden and accepted but still exists as the parent's child; it is not
    // deleted.
    QCOMPARE(parent.findChild<AboutDlg *>(), dialog);
}

void TstAboutBox::allContactEntries()
{
    // The same settings init wrote, so the expected texts are computed from the values the dialog
    // read.
    const TestSupport::LinkSettings settings = TestSupport::allLinkSettings();
    AboutDlg dialog(nullptr);
    for (const auto &row : contactRows) {
        auto *label = dialog.findChild<QLabel *>(QString::fromLatin1(row[0]));
        QVERIFY(label);
        QCOMPARE(label->text(), valueOf(settings, QString::fromLatin1(row[1])));
        QVERIFY(!label->isHidden());
        checkContactFont(label);
    }
    for (const LinkRow &row : linkRows) {
        auto *label = dialog.findChild<QLabel *>(QString::fromLatin1(row.label));
        // For example, the contact row expects <a href="mailto:V">N</a>, where V is the value of
        // ContactSalesLink and N the value of ContactSalesName.
        const QString expected =
            QStringLiteral("<a href=\"%1%2\">%3</a>")
                .arg(QString::fromLatin1(row.prefix), valueOf(settings, QString::fromLatin1(row.linkKey)),
                     valueOf(settings, QString::fromLatin1(row.nameKey)));
        QCOMPARE(label->text(), expected);
        QVERIFY(!label->isHidden());
        // With openExternalLinks set, QLabel hands a clicked anchor to QDesktopServices instead of
        // emitting linkActivated; linkOpensItsTarget relies on this.
        QVERIFY(label->openExternalLinks());
        checkContactFont(label);
    }
}

void TstAboutBox::missingSettingsFile()
{
    // Without a file, contact labels stay visible but empty, so the layout keeps its rows, while
    // link labels hide entirely.
    QVERIFY(QFile::remove(LinkPlistPath));
    AboutDlg dialog(nullptr);
    for (const auto &row : contactRows) {
        auto *label = dialog.findChild<QLabel *>(QString::fromLatin1(row[0]));
        QVERIFY(label->text().isEmpty());
        // The row keeps its place.
        QVERIFY(!label->isHidden());
    }
    for (const LinkRow &row : linkRows)
        QVERIFY(dialog.findChild<QLabel *>(QString::fromLatin1(row.label))->isHidden());
}

void TstAboutBox::missingNumberLeavesBlank()
{
    // Drops only ReachUsNo3; the neighbouring rows must keep their values.
    QVERIFY(TestSupport::writeLinkPlist(LinkPlistPath,
                                        TestSupport::withoutKeys(TestSupport::allLinkSettings(),
                                                                 { QStringLiteral("ReachUsNo3") })));
    AboutDlg dialog(nullptr);
    // "Office 3" and the phone number below are the values allLinkSettings provides for those
    // keys.
    QCOMPARE(dialog.ReachLabel3->text(), QStringLiteral("Office 3"));
    QVERIFY(dialog.ReachNo3->text().isEmpty());
    QVERIFY(!dialog.ReachNo3->isHidden());
    QCOMPARE(dialog.ReachNo4->text(), QStringLiteral("+44 20 7946 0104"));
}

void TstAboutBox::linkEntries_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<bool>("shown");
    // Three rows per link: both keys present, the link key missing, and the name key missing. Only
    // the first row shows the label, so a link needs both keys. That makes twelve rows for the
    // four links.
    for (const LinkRow &row : linkRows) {
        const QString name = QString::fromLatin1(row.nameKey);
        const QString link = QString::fromLatin1(row.linkKey);
        QTest::addRow("%s-both", row.label) << QString::fromLatin1(row.label) << QStringList() << true;
        QTest::addRow("%s-name-only", row.label) << QString::fromLatin1(row.label) << QStringList { link } << false;
        QTest::addRow("%s-link-only", row.label) << QString::fromLatin1(row.label) << QStringList { name } << false;
    }
}

void TstAboutBox::linkEntries()
{
    QFETCH(QString, label);
    QFETCH(QStringList, missing);
    QFETCH(bool, shown);
    QVERIFY(
        TestSupport::writeLinkPlist(LinkPlistPath, TestSupport::withoutKeys(TestSupport::allLinkSettings(), missing)));
    AboutDlg dialog(nullptr);
    // findChild is not null-checked here; every label name comes from linkRows, which allEntries
    // has already verified.
    QCOMPARE(!dialog.findChild<QLabel *>(label)->isHidden(), shown);
    // The other link entries are not affected.
    for (const LinkRow &row : linkRows) {
        if (QLatin1String(row.label) != label)
            QVERIFY(!dialog.findChild<QLabel *>(QString::fromLatin1(row.label))->isHidden());
    }
}

void TstAboutBox::linkOpensItsTarget_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("target");
    // Each target must equal the row's prefix plus its link value in allLinkSettings.
    QTest::newRow("sales") << "ContactLabel"
                           << "mailto:sales@example.org";
    QTest::newRow("website") << "WebsiteLabel"
                             << "https://www.example.org/";
    QTest::newRow("enquiry") << "TicketLabel"
                             << "https://support.example.org/enquiry";
    QTest::newRow("knowledgebase") << "KnowledgeLabel"
                                   << "https://support.example.org/kb";
}

void TstAboutBox::linkOpensItsTarget()
{
    QFETCH(QString, label);
    QFETCH(QString, target);
    UrlCatcher catcher;
    AboutDlg dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, TestSupport::WaitLimitMs));
    auto *link = dialog.findChild<QLabel *>(label);
    // The name starts at the label's left edge; a click on its first letters
    // hits the anchor.
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(4, link->height() / 2));
    // Polls up to the wait limit, since the desktop service may deliver the URL to the catcher
    // only after the event loop runs.
    QTRY_COMPARE_WITH_TIMEOUT(catcher.openedTexts(), QStringList { target }, TestSupport::WaitLimitMs);
}

void TstAboutBox::systemInformation_data()
{
    QTest::addColumn<qint32>("sysv");
    // An int rather than an optional, so that -1 can mark the failing selector in the data.
    QTest::addColumn<int>("sys3"); // -1: the selector fails
    QTest::addColumn<QString>("os");
    QTest::addColumn<QString>("version");
    QTest::newRow("10.6.8") << qint32(0x1068) << 8 << "MAC OS X"
                            << "10.6.8";
    // When the bug-fix selector fails, the third part comes from the last hex digit of sysv:
    // 0x1068 ends in 8, which gives the same "10.6.8".
    QTest::newRow("10.6.8-from-last-digit") << qint32(0x1068) << -1 << "MAC OS X"
                                            << "10.6.8";
    QTest::newRow("10.4.11") << qint32(0x1049) << 11 << "MAC OS X"
                             << "10.4.11";
    // A value this small gives an empty system name, and its hex digits split into ff and f; the
    // bug-fix answer 2 is added as the third part.
    QTest::newRow("small-value-names-no-system") << qint32(0xFFF) << 2 << ""
                                                 << "ff.f.2";
}

void TstAboutBox::systemInformation()
{
    QFETCH(qint32, sysv);
    QFETCH(int, sys3);
    QFETCH(QString, os);
    QFETCH(QString, version);
    // A negative sys3 becomes an empty optional, so the stub makes the bug-fix selector fail.
    answerSystemVersion(sysv, sys3 < 0 ? std::nullopt : std::optional<qint32>(sys3));
    AboutDlg dialog(nullptr);
    QCOMPARE(dialog.OSLabel->text(), os);
    QCOMPARE(dialog.VersionLabel->text(), version);
}

void TstAboutBox::systemInformationFromRelease()
{
    // With the stub gone the dialog asks the real system. The test is skipped on a host that
    // answers the version selector, because that answer would take precedence over the release
    // file.
    Platform::setGestaltAnswer({});
    qint32 unused = 0;
    if (Platform::gestalt(Platform::SystemVersionSelector, &unused))
        QSKIP("this system answers the Mac's version selectors");
    // The os-release convention puts the file in /etc and falls back to /usr/lib.
    const QString file = QFile::exists(QStringLiteral("/etc/os-release")) ? QStringLiteral("/etc/os-release")
                                                                          : QStringLiteral("/usr/lib/os-release");
    QString name;
    QString versionId;
    for (const QByteArray &line : TestSupport::readFile(file).split('\n')) {
        const QString text = QString::fromUtf8(line);
        // mid(5) skips "NAME=" and mid(11) skips "VERSION_ID="; quotes are removed so a quoted
        // value compares equal to the label's text.
        if (text.startsWith(QLatin1String("NAME=")))
            name = text.mid(5).remove(QLatin1Char('"'));
        else if (text.startsWith(QLatin1String("VERSION_ID=")))
            versionId = text.mid(11).remove(QLatin1Char('"'));
    }
    if (name.isEmpty())
        QSKIP("this system has no release information to compare with");

    AboutDlg dialog(nullptr);
    QCOMPARE(dialog.OSLabel->text(), name);
    // VERSION_ID is optional in os-release, so the version is compared only when the file gives
    // one.
    if (!versionId.isEmpty())
        QCOMPARE(dialog.VersionLabel->text(), versionId);
    // Whatever the source, the label must never show the bare separators of a version whose parts
    // are all empty.
    QVERIFY(dialog.VersionLabel->text() != QLatin1String(".."));
}

void TstAboutBox::screenshot()
{
    // MAILVANE_BINARY_DIR is fixed at build time, so the picture lands in the build tree.
    const QString folder = QStringLiteral(MAILVANE_BINARY_DIR "/screenshots");
    QVERIFY(QDir().mkpath(folder));
    // No stub, so the picture shows what the host itself reports.
    Platform::setGestaltAnswer({});
    AboutDlg dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, TestSupport::WaitLimitMs));
    // grab() renders the widget into a pixmap at the dialog's fixed size, independent of where the
    // window sits on screen.
    const QPixmap picture = dialog.grab();
    QCOMPARE(picture.size(), QSize(388, 463));
    QVERIFY(picture.save(folder + QStringLiteral("/about-box.png")));
}

QTEST_MAIN(TstAboutBox)
#include "tst_aboutbox.moc"
