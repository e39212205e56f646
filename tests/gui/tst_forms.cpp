/*
 * Checks the built forms of the converter's main window, its licence agreement dialog and its
 * start page against fixed tables of object names, titles, sizes, geometry, texts and settings. It
 * then renders each of them, plus the splash and the update dialogs, to PNG files. The three
 * windows are built once in initTestCase, after the preferences and resource paths are set, and
 * every test shares them; window() maps a table's window name to one of them. Table geometry
 * leaves out any menu bar, so contentTop() shifts the expected values of a window and its direct
 * children. renderWindows shows and hides the windows, so it comes last, and the checks before it
 * see them unshown.
 */
#include "app/QConverterMainWindow.h"
#include "app/QLicenseAgreement.h"
#include "app/Startup.h"
#include "gui/support/ShownText.h"
#include "support/TestFiles.h"
#include "support/WaitLimit.h"
#include "ui_DownloadUpdate.h"
#include "ui_OutlookMainPageDlg.h"
#include "ui_ShowMajorVerAvail.h"
#include "ui_ShowUpdateAvail.h"
#include "worker/Bundle.h"

#include <QDir>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QSplashScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

// How far a window's form sits below its top edge: the height of a menu bar
// that the window carries itself.
int contentTop(QWidget *window)
{
    // Only a menu bar that is a direct child of the window counts; a bar nested deeper inside a
    // form does not move the form down.
    const auto *bar = window->findChild<QMenuBar *>(QString(), Qt::FindDirectChildrenOnly);
    // A native menu bar is drawn outside the window and takes none of its height, so it counts as
    // zero; a non-native bar 24 pixels high makes this 24.
    return bar && !bar->isNativeMenuBar() ? bar->height() : 0;
}

} // namespace

// Each private slot is one test, and QtTest runs them in declaration order; each _data slot fills
// the table that its namesake reads with QFETCH, one run per row.
class TstForms : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void windows_data();
    void windows();
    void widgets_data();
    void widgets();
    void mainWindowSettings();
    void agreementSettings();
    void agreementTextIsPlain();
    void startPageSettings();
    void renderWindows();

private:
    QWidget *window(const QString &name) const;

    // Holds the preferences file that initTestCase names but never creates, and is also the
    // resources folder that agreementTextIsPlain writes its own Eula.txt into.
    QTemporaryDir m_dir;
    std::unique_ptr<QConverterMainWindow> m_main;
    std::unique_ptr<QLicenseAgreement> m_agreement;
    // A bare widget that carries only the start page's form, filled in by m_pageForm.setupUi.
    std::unique_ptr<QWidget> m_page;
    // Holds pointers to the child widgets that setupUi created on m_page, for startPageSettings;
    // they stay valid only while m_page lives.
    Ui::OutlookMainPageDlg m_pageForm;
};

void TstForms::initTestCase()
{
    // Turned on before any window is built, so whatever they store under standard locations goes
    // to test folders instead of the user's.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    // Both paths are set before the windows are constructed, since their constructors read them;
    // the file named here is never created, so the window sees no root preferences.
    RootVersionPreferencesPath = m_dir.filePath(QStringLiteral("absent"));
    // Points resource lookups at the bundle in the source tree, where agreementSettings later
    // reads Eula.txt to compare it with the dialog's text.
    ResourcesPath = QStringLiteral(MAILVANE_SOURCE_DIR "/resources/bundle/Resources");
    m_main = std::make_unique<QConverterMainWindow>();
    m_agreement = std::make_unique<QLicenseAgreement>();
    // The start page's constructor brings up the whole program; its form alone
    // is enough here.
    m_page = std::make_unique<QWidget>();
    m_pageForm.setupUi(m_page.get());
}

void TstForms::cleanupTestCase()
{
    // Clears the global path so that nothing run later in the process still uses the source-tree
    // folder.
    ResourcesPath.clear();
}

// Any name other than "main" or "agreement", including "startpage", gives the start page.
QWidget *TstForms::window(const QString &name) const
{
    if (name == QLatin1String("main"))
        return m_main.get();
    if (name == QLatin1String("agreement"))
        return m_agreement.get();
    return m_page.get();
}

void TstForms::windows_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("size");
    // Modality is kept as an int, and windows() casts the window's modality the same way before
    // comparing.
    QTest::addColumn<int>("modality");
    // Sizes are form sizes without a menu bar; windows() adds the bar's height before comparing.
    QTest::newRow("main") << "main"
                          << "MainWindowDlg"
                          << "Mailvane" << QSize(877, 445) << int(Qt::NonModal);
    QTest::newRow("agreement") << "agreement"
                               << "ULADialog"
                               << "License Agreement" << QSize(621, 421) << int(Qt::WindowModal);
    QTest::newRow("startpage") << "startpage"
                               << "OutlookMainPageDlg"
                               << "Olmvane" << QSize(480, 366) << int(Qt::NonModal);
}

void TstForms::windows()
{
    QFETCH(QString, window);
    QFETCH(QString, objectName);
    QFETCH(QString, title);
    QFETCH(QSize, size);
    QFETCH(int, modality);
    QWidget *w = this->window(window);
    QCOMPARE(w->objectName(), objectName);
    QCOMPARE(w->windowTitle(), title);
    // Example: an expected 877×445 with a non-native 24-pixel menu bar becomes 877×469; with a
    // native bar it stays 877×445.
    size.rheight() += contentTop(w);
    QCOMPARE(w->size(), size);
    // Equal size, minimum and maximum mean that each window has a fixed size.
    QCOMPARE(w->minimumSize(), size);
    QCOMPARE(w->maximumSize(), size);
    QCOMPARE(int(w->windowModality()), modality);
}

void TstForms::widgets_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<bool>("shown");

    // One widget's expectations: parent is the object name of its parent widget, a null text marks
    // the agreement's text edit, whose content comes from a file, and a pointSize of 0 means the
    // font is not checked.
    struct Row
    {
        const char *window, *name, *type, *parent;
        QRect geometry;
        const char *text, *toolTip;
        int pointSize;
        bool shown;
    };
    const char *main = "main";
    const char *mainName = "MainWindowDlg";
    // Geometry is relative to the parent; for widgets directly on a window it leaves out the menu
    // bar, which widgets() adds. StartButton and stopButton share one rectangle, and only the
    // start button is shown.
    const Row rows[] = {
        { main, "label_5", "QLabel", mainName, { -10, 350, 881, 81 }, "", "", 0, true },
        { main, "StartButton", "QPushButton", mainName, { 820, 393, 32, 32 }, "", "Start Conversion", 0, true },
        { main, "stopButton", "QPushButton", mainName, { 820, 393, 32, 32 }, "", "Stop Conversion", 0, false },
        { main, "label", "QLabel", mainName, { 230, 3, 421, 421 }, "", "", 0, true },
        { main, "progressBar", "QProgressBar", mainName, { 43, 403, 750, 11 }, "", "", 0, false },
        { main, "helpButton", "QPushButton", mainName, { 4, 395, 28, 28 }, "", "Help", 0, true },
        { main,
          "labelProgress",
          "QLabel",
          mainName,
          { 310, 420, 211, 17 },
          "Conversion in progress. Please wait...",
          "",
          11,
          false },
        { main, "frame", "QFrame", mainName, { 2, 267, 433, 114 }, "", "", 0, true },
        { main,
          "SourceComBox",
          "QComboBox",
          "frame",
          { 130, 10, 216, 26 },
          "Apple Mail (Mbox)|Apple Mail (Emlx)|ThunderBird (Mbox)|PostBox (Mbox)|Outlook 2011 Backup File(.olm)",
          "",
          12,
          true },
        { main, "label_3", "QLabel", "frame", { 11, 14, 100, 17 }, "Select Format :", "", 0, true },
        { main, "sourceLocation", "QLineEdit", "frame", { 10, 74, 335, 22 }, "", "", 0, true },
        { main, "SourceButton", "QPushButton", "frame", { 350, 70, 80, 32 }, "Browse", "", 0, true },
        { main, "label_4", "QLabel", "frame", { 11, 49, 91, 17 }, "Select File :", "", 0, true },
        { main, "frame_2", "QFrame", mainName, { 438, 267, 437, 114 }, "", "", 0, true },
        { main, "label_6", "QLabel", "frame_2", { 11, 14, 100, 17 }, "Select Format : ", "", 0, true },
        { main, "DestinationComBox", "QComboBox", "frame_2", { 130, 10, 216, 26 }, "Outlook 2011", "", 12, true },
        { main, "label_7", "QLabel", "frame_2", { 11, 49, 110, 17 }, "Select Location :", "", 0, true },
        { main, "DestinaionLocation", "QLineEdit", "frame_2", { 12, 74, 335, 22 }, "", "", 0, true },
        { main, "SaveButton", "QPushButton", "frame_2", { 353, 70, 80, 32 }, "Browse", "", 0, true },
        { main,
          "label_8",
          "QLabel",
          mainName,
          { 11, 202, 861, 41 },
          "Specify the source mailbox format and path under 'Source Mailbox' section. Specify the format in which you "
          "want to convert selected mailbox under 'Convert To' section. Click 'Start Conversion' button to initiate "
          "the process.",
          "",
          0,
          true },
        { main, "labelPath", "QLabel", mainName, { 159, 400, 641, 21 }, "", "", 11, false },
        { main, "label_2", "QLabel", mainName, { 11, 250, 101, 17 }, "Source Mailbox", "", 0, true },
        { main, "label_9", "QLabel", mainName, { 450, 250, 71, 17 }, "Convert To", "", 0, true },
        { main, "StartLabel", "QLabel", mainName, { 767, 425, 108, 19 }, "Start Conversion", "", 0, true },

        { "agreement", "DisagreeButton", "QPushButton", "ULADialog", { 306, 377, 160, 32 }, "Disagree", "", 0, true },
        { "agreement", "AgreeButton", "QPushButton", "ULADialog", { 474, 377, 140, 32 }, "I Agree", "", 0, true },
        { "agreement", "label", "QLabel", "ULADialog", { 10, 10, 131, 131 }, "", "", 0, true },
        { "agreement", "AgreementTextEdit", "QTextEdit", "ULADialog", { 145, 18, 469, 345 }, nullptr, "", 0, true },

        { "startpage", "label", "QLabel", "OutlookMainPageDlg", { 0, 0, 671, 321 }, "", "", 0, true },
        { "startpage", "DriveInfoLabel_2", "QLabel", "OutlookMainPageDlg", { 969, 187, 881, 432 }, "", "", 0, true },
        { "startpage", "label_5", "QLabel", "OutlookMainPageDlg", { 600, 510, 40, 20 }, "Help", "", 11, true },
        { "startpage", "label_4", "QLabel", "OutlookMainPageDlg", { 530, 510, 60, 20 }, "Continue", "", 11, true },
        { "startpage",
          "HelpButton",
          "QPushButton",
          "OutlookMainPageDlg",
          { 530, 370, 51, 51 },
          "",
          "Continue",
          0,
          true },
        { "startpage",
          "NextButton",
          "QPushButton",
          "OutlookMainPageDlg",
          { 360, 328, 113, 32 },
          "Continue",
          "",
          0,
          true },
    };
    // Each row becomes one data row named window/widget, such as "agreement/label", so the "label"
    // that all three windows have yields distinct rows.
    for (const Row &row : rows) {
        // The agreement text comes from the bundle; it is checked on its own.
        const QString text = row.text ? QString::fromUtf8(row.text) : QStringLiteral("<bundle>");
        QTest::addRow("%s/%s", row.window, row.name)
            << QString::fromLatin1(row.window) << QString::fromLatin1(row.name) << QString::fromLatin1(row.type)
            << QString::fromLatin1(row.parent) << row.geometry << text << QString::fromUtf8(row.toolTip)
            << row.pointSize << row.shown;
    }
}

void TstForms::widgets()
{
    QFETCH(QString, window);
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QString, toolTip);
    QFETCH(int, pointSize);
    QFETCH(bool, shown);

    QWidget *top = this->window(window);
    // findChild searches recursively, so widgets inside frame and frame_2 are found from the top
    // window as well.
    QWidget *widget = top->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), type);
    QVERIFY(widget->parentWidget());
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    // Only direct children of the window move with the menu bar; label_3 at (11, 14) inside frame
    // keeps its table geometry, because the frame itself has already moved.
    if (widget->parentWidget() == top)
        geometry.translate(0, contentTop(top));
    QCOMPARE(widget->geometry(), geometry);
    // The agreement's text edit carries the placeholder and is skipped here; agreementSettings
    // compares its text with the file.
    if (text != QLatin1String("<bundle>"))
        QCOMPARE(shownText(widget), text);
    QCOMPARE(widget->toolTip(), toolTip);
    if (pointSize)
        QCOMPARE(widget->font().pointSize(), pointSize);
    // isHidden rather than isVisible, because the windows are not shown yet: isVisible would be
    // false for every widget, while isHidden reflects only whether the widget itself was hidden.
    QCOMPARE(!widget->isHidden(), shown);
}

void TstForms::mainWindowSettings()
{
    // Checks properties that the widget table has no column for, on the shared main window.
    QConverterMainWindow &w = *m_main;
    for (QPushButton *button : { w.StartButton, w.stopButton })
        QCOMPARE(button->iconSize(), QSize(32, 32));
    QCOMPARE(w.helpButton->iconSize(), QSize(30, 32));
    for (QPushButton *button : { w.StartButton, w.stopButton, w.helpButton })
        QVERIFY(button->isFlat());
    QVERIFY(w.label->hasScaledContents());
    // The pixmap is 449×449 while the label's table geometry is 421×421; scaled contents fits the
    // picture to the label.
    QCOMPARE(w.label->pixmap().size(), QSize(449, 449));
    QCOMPARE(w.progressBar->minimum(), 0);
    QCOMPARE(w.progressBar->maximum(), 100);
    QVERIFY(w.sourceLocation->isReadOnly());
    QVERIFY(w.DestinaionLocation->isReadOnly());
    QCOMPARE(w.frame->frameShape(), QFrame::StyledPanel);
    QCOMPARE(w.frame_2->frameShadow(), QFrame::Raised);
    QVERIFY(w.label_8->wordWrap());
    // Masks the alignment so only the left and top bits are compared; other alignment flags set on
    // the label do not fail the check.
    QCOMPARE(w.label_8->alignment() & (Qt::AlignLeft | Qt::AlignTop), Qt::AlignLeft | Qt::AlignTop);
    // These label texts are rich text, so their font sizes are checked as substrings of the markup
    // instead of through font().
    QVERIFY(w.label_8->text().contains(QLatin1String("font-size:13pt")));
    QVERIFY(w.labelProgress->text().contains(QLatin1String("font-family:'Lucida Grande'; font-size:11pt")));
}

void TstForms::agreementSettings()
{
    QLicenseAgreement &d = *m_agreement;
    // Qt adds the title hint that a system menu needs.
    QCOMPARE(d.windowFlags() & ~Qt::WindowTitleHint,
             Qt::WindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint));
    // The window colour and the disabled Base colour are one grey; the text edit's inactive Base
    // below is a lighter grey.
    QCOMPARE(d.palette().color(QPalette::Active, QPalette::Window), QColor(230, 230, 230));
    QCOMPARE(d.palette().color(QPalette::Disabled, QPalette::Base), QColor(230, 230, 230));
    QVERIFY(d.autoFillBackground());
    QVERIFY(d.DisagreeButton->isCheckable());
    QVERIFY(d.AgreeButton->isCheckable());
    QVERIFY(!d.AgreeButton->isChecked());
    QCOMPARE(d.DisagreeButton->focusPolicy(), Qt::NoFocus);
    QCOMPARE(d.AgreeButton->focusPolicy(), Qt::StrongFocus);
    QVERIFY(d.label->hasScaledContents());
    QCOMPARE(d.label->pixmap().size(), QSize(128, 128));
    QTextEdit *text = d.AgreementTextEdit;
    QCOMPARE(text->palette().color(QPalette::Inactive, QPalette::Base), QColor(238, 238, 238));
    QCOMPARE(text->font().family(), QStringLiteral("Lucida Grande"));
    QCOMPARE(text->focusPolicy(), Qt::NoFocus);
    QCOMPARE(text->frameShape(), QFrame::WinPanel);
    QCOMPARE(text->lineWrapMode(), QTextEdit::WidgetWidth);
    QVERIFY(text->isReadOnly());
    QCOMPARE(text->textInteractionFlags(), Qt::NoTextInteraction);
    // The text edit must hold the file's bytes decoded as UTF-8 and unchanged;
    // agreementTextIsPlain checks that markup in them is not interpreted.
    QCOMPARE(text->toPlainText(),
             QString::fromUtf8(TestSupport::readFile(ResourcesPath + QStringLiteral("/Eula.txt"))));
}

void TstForms::agreementTextIsPlain()
{
    // Points resources at the temporary folder so a fresh dialog reads the Eula.txt written here;
    // the saved path is put back at the end.
    const QString saved = ResourcesPath;
    ResourcesPath = m_dir.path();
    // Tags and an entity shown as plain text come back character for character from toPlainText:
    // "&amp;" stays five characters and does not become "&".
    const QByteArray markup("<b>Terms</b> &amp; <i>conditions</i>\n");
    QVERIFY(TestSupport::writeFile(m_dir.filePath(QStringLiteral("Eula.txt")), markup));
    {
        // Each dialog lives in its own scope, so it is built after the file change above it and
        // destroyed before the next step.
        QLicenseAgreement dialog;
        QCOMPARE(dialog.AgreementTextEdit->toPlainText(), QString::fromLatin1(markup));
    }
    // With no Eula.txt at all, the dialog's text comes out empty.
    QFile::remove(m_dir.filePath(QStringLiteral("Eula.txt")));
    {
        QLicenseAgreement dialog;
        QVERIFY(dialog.AgreementTextEdit->toPlainText().isEmpty());
    }
    ResourcesPath = saved;
}

void TstForms::startPageSettings()
{
    // Works only on the form's widget pointers, since m_page is a bare widget carrying the form
    // without the start page class.
    Ui::OutlookMainPageDlg &f = m_pageForm;
    QCOMPARE(f.label->pixmap().size(), QSize(500, 270));
    QVERIFY(!f.label->hasScaledContents());
    // The style sheet and the palette give the same text colour, 223 grey.
    QCOMPARE(f.label->styleSheet(), QStringLiteral("color: rgb(223, 223, 223);"));
    QCOMPARE(f.label->palette().color(QPalette::Active, QPalette::WindowText), QColor(223, 223, 223));
    QCOMPARE(f.DriveInfoLabel_2->palette().color(QPalette::Disabled, QPalette::Window), QColor(206, 206, 206));
    QVERIFY(f.DriveInfoLabel_2->autoFillBackground());
    QCOMPARE(f.DriveInfoLabel_2->frameShape(), QFrame::NoFrame);
    QCOMPARE(f.HelpButton->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(f.HelpButton->hasMouseTracking());
    QCOMPARE(f.HelpButton->focusPolicy(), Qt::NoFocus);
    QVERIFY(!f.HelpButton->icon().isNull());
    QCOMPARE(f.HelpButton->iconSize(), QSize(50, 50));
    QVERIFY(f.HelpButton->isFlat());
    QVERIFY(f.NextButton->isDefault());
    QVERIFY(f.NextButton->autoDefault());
}

void TstForms::renderWindows()
{
    // Screenshots go under the build folder; mkpath also succeeds when the folder already exists.
    const QString folder = QStringLiteral(MAILVANE_BINARY_DIR "/screenshots");
    QVERIFY(QDir().mkpath(folder));
    const QList<QPair<QWidget *, QString>> windows = {
        { m_main.get(), QStringLiteral("main-window.png") },
        { m_agreement.get(), QStringLiteral("agreement.png") },
        { m_page.get(), QStringLiteral("start-page.png") },
    };
    // Each window is shown and waited on until it is exposed, so grab() captures it laid out and
    // painted; it is hidden again afterwards.
    for (const auto &[widget, file] : windows) {
        widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(widget, TestSupport::WaitLimitMs));
        const QPixmap picture = widget->grab();
        // The grab must match the widget's size exactly, menu bar included.
        QCOMPARE(picture.size(), widget->size());
        QVERIFY(picture.save(folder + QLatin1Char('/') + file));
        widget->hide();
    }
    // The splash uses the same resource image as the start page's label; it is never shown, and
    // grab() renders it directly.
    QSplashScreen splash(QPixmap(QStringLiteral(":/images/img_Main.png")));
    QVERIFY(splash.grab().save(folder + QStringLiteral("/splash.png")));

    // The update dialogs' forms alone, without a download behind them.
    QDialog minor;
    Ui::ShowUpdateAvail minorForm;
    minorForm.setupUi(&minor);
    QVERIFY(minor.grab().save(folder + QStringLiteral("/update-offer.png")));
    QDialog major;
    Ui::ShowMajorVerAvail majorForm;
    majorForm.setupUi(&major);
    QVERIFY(major.grab().save(folder + QStringLiteral("/update-offer-major.png")));
    QDialog download;
    Ui::DownloadUpdate downloadForm;
    downloadForm.setupUi(&download);
    // Sample wording, elapsed time and a progress value of 46 make the picture show a download
    // under way.
    downloadForm.InfoLabel->setText(QStringLiteral("Please wait process will take few seconds or minutes "));
    downloadForm.TimeElapsedLabel->setText(QStringLiteral("Time Elapsed: 2 sec (3.70 MB of  8.00 MB copied) "));
    downloadForm.ExeDownLoadProgressBar->setValue(46);
    QVERIFY(download.grab().save(folder + QStringLiteral("/update-download.png")));
}

QTEST_MAIN(TstForms)
#include "tst_forms.moc"
