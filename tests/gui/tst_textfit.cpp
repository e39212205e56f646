/*
 * Checks that each fixed text in the main window, the license agreement and the about box fits its
 * widget, using WindowFit checks that return an empty string when the text fits and a description
 * of the problem when it does not. initTestCase points the global resource and preference paths at
 * the source tree and a temporary folder, then builds the three windows once for the whole run. Qt
 * Test calls each data function just before its test function and after initTestCase, so the
 * windows exist when the data functions list their labels, buttons and list entries as one row
 * each.
 */
#include "app/AboutDlg.h"
#include "app/QConverterMainWindow.h"
#include "app/QLicenseAgreement.h"
#include "app/Startup.h"
#include "gui/support/WindowFit.h"
#include "worker/Bundle.h"

#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Every window has a fixed layout laid out for the Mac's fonts; a text that
// outgrows its box is cut off without any sign, so each one is measured.
class TstTextFit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void formFaceIsSubstituted();
    void labels_data();
    void labels();
    void buttons_data();
    void buttons();
    void listEntries_data();
    void listEntries();

private:
    // Pairs each window with the prefix used in row names; the pointers stay owned by the
    // unique_ptr members.
    QList<QPair<QString, QWidget *>> windows() const;

    // Holds the folder for the preferences path; it is removed together with the test object.
    QTemporaryDir m_dir;
    std::unique_ptr<QConverterMainWindow> m_main;
    std::unique_ptr<QLicenseAgreement> m_agreement;
    std::unique_ptr<AboutDlg> m_about;
};

void TstTextFit::initTestCase()
{
    // Test mode makes QStandardPaths hand out test-only locations, so the windows never touch the
    // user's real folders.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    // Points at a file inside the temporary folder that this test never creates.
    RootVersionPreferencesPath = m_dir.filePath(QStringLiteral("absent"));
    ResourcesPath = QStringLiteral(MAILVANE_SOURCE_DIR "/resources/bundle/Resources");
    LinkPlistPath = ResourcesPath + QStringLiteral("/MailvaneForMacLink.plist");
    // The windows are built only after the paths above are set, so anything their constructors
    // read from those globals sees the test values.
    m_main = std::make_unique<QConverterMainWindow>();
    m_agreement = std::make_unique<QLicenseAgreement>();
    m_about = std::make_unique<AboutDlg>(nullptr);
}

void TstTextFit::cleanupTestCase()
{
    ResourcesPath.clear();
    LinkPlistPath.clear();
}

QList<QPair<QString, QWidget *>> TstTextFit::windows() const
{
    // The start page is never shown, and most of its widgets lie outside it.
    return { { QStringLiteral("main"), m_main.get() },
             { QStringLiteral("agreement"), m_agreement.get() },
             { QStringLiteral("about"), m_about.get() } };
}

void TstTextFit::formFaceIsSubstituted()
{
    // QFontInfo reports the family actually matched, not the one requested, so these lines check
    // the face that is really drawn.
    QCOMPARE(QApplication::font().family(), QStringLiteral("Lucida Grande"));
    QCOMPARE(QFontInfo(m_main->SourceComBox->font()).family(), QStringLiteral("Liberation Sans Narrow"));
    QCOMPARE(QFontInfo(m_about->label_3->font()).family(), QStringLiteral("Liberation Sans Narrow"));
}

void TstTextFit::labels_data()
{
    QTest::addColumn<QLabel *>("label");
    for (const auto &[name, window] : windows()) {
        // findChildren searches the whole tree, so labels nested inside pages and group boxes are
        // included.
        for (QLabel *label : window->findChildren<QLabel *>()) {
            // Pictures and the entries filled at run time from outside data
            // (paths, link settings) are not the forms' own texts.
            if (label->text().isEmpty() || label->objectName().startsWith(QLatin1String("Reach"))
                || label->objectName().startsWith(QLatin1String("Skype")))
                continue;
            // Row names read "window/objectName", e.g. "about/label_3".
            QTest::addRow("%s/%s", qPrintable(name), qPrintable(label->objectName())) << label;
        }
    }
}

void TstTextFit::labels()
{
    QFETCH(QLabel *, label);
    // An empty string means the text fits; otherwise the string becomes the failure message.
    const QString problem = WindowFit::labelProblem(label);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TstTextFit::buttons_data()
{
    QTest::addColumn<QPushButton *>("button");
    for (const auto &[name, window] : windows()) {
        for (QPushButton *button : window->findChildren<QPushButton *>()) {
            // Buttons without text carry no text that could be cut off, so they get no row.
            if (!button->text().isEmpty())
                QTest::addRow("%s/%s", qPrintable(name), qPrintable(button->objectName())) << button;
        }
    }
}

void TstTextFit::buttons()
{
    QFETCH(QPushButton *, button);
    const QString problem = WindowFit::buttonProblem(button);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TstTextFit::listEntries_data()
{
    QTest::addColumn<QComboBox *>("list");
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("entry");
    QComboBox *sources = m_main->SourceComBox;
    for (int i = 0; i < sources->count(); ++i)
        QTest::addRow("SourceComBox/%s", qPrintable(sources->itemText(i))) << sources << i << i;
    // The sources that offer both targets.
    QTest::newRow("DestinationComBox/Apple Mail") << m_main->DestinationComBox << 2 << 0;
    // Source index 2 is selected first, so the destination list holds both of its entries when
    // entries 0 and 1 are measured.
    QTest::newRow("DestinationComBox/Outlook 2011") << m_main->DestinationComBox << 2 << 1;
}

void TstTextFit::listEntries()
{
    QFETCH(QComboBox *, list);
    QFETCH(int, source);
    QFETCH(int, entry);
    m_main->SourceComBox->setCurrentIndex(source);
    list->setCurrentIndex(entry);
    const QString problem = WindowFit::listEntryProblem(list, entry);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

QTEST_MAIN(TstTextFit)
#include "tst_textfit.moc"
