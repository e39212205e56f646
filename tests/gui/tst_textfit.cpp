#include "app/AboutDlg.h"
#include "app/QConverterMainWindow.h"
#include "app/QLicenseAgreement.h"
#include "app/Startup.h"
#include "worker/Bundle.h"

#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QtTest>

#include <climits>
#include <memory>

namespace {

// Below this height in pixels a letter is no longer made out; a text drawn
// in a one-point font is a dot.
constexpr int MinimumTextPixels = 6;

// The pixel size of the smallest font that any visible character of the
// label is drawn in: rich text takes its sizes from its spans, falling back
// on the label's own font as the label's document does.
int smallestTextPixels(const QLabel *label)
{
    QTextDocument document;
    document.setDefaultFont(label->font());
    const bool rich = label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich)
        document.setHtml(label->text());
    else
        document.setPlainText(label->text());
    int smallest = INT_MAX;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.text().trimmed().isEmpty())
                continue;
            const QFont font = fragment.charFormat().font().resolve(document.defaultFont());
            smallest = qMin(smallest, QFontInfo(font).pixelSize());
        }
    }
    return smallest;
}

} // namespace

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
    QList<QPair<QString, QWidget *>> windows() const;

    QTemporaryDir m_dir;
    std::unique_ptr<QConverterMainWindow> m_main;
    std::unique_ptr<QLicenseAgreement> m_agreement;
    std::unique_ptr<AboutDlg> m_about;
};

void TstTextFit::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    RootVersionPreferencesPath = m_dir.filePath(QStringLiteral("absent"));
    ResourcesPath = QStringLiteral(MAILVANE_SOURCE_DIR "/resources/bundle/Resources");
    LinkPlistPath = ResourcesPath + QStringLiteral("/MailvaneForMacLink.plist");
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
    QCOMPARE(QApplication::font().family(), QStringLiteral("Lucida Grande"));
    QCOMPARE(QFontInfo(m_main->SourceComBox->font()).family(), QStringLiteral("Liberation Sans Narrow"));
    QCOMPARE(QFontInfo(m_about->label_3->font()).family(), QStringLiteral("Liberation Sans Narrow"));
}

void TstTextFit::labels_data()
{
    QTest::addColumn<QLabel *>("label");
    for (const auto &[name, window] : windows()) {
        for (QLabel *label : window->findChildren<QLabel *>()) {
            // Pictures and the entries filled at run time from outside data
            // (paths, link settings) are not the forms' own texts.
            if (label->text().isEmpty() || label->objectName().startsWith(QLatin1String("Reach"))
                || label->objectName().startsWith(QLatin1String("Skype")))
                continue;
            QTest::addRow("%s/%s", qPrintable(name), qPrintable(label->objectName())) << label;
        }
    }
}

void TstTextFit::labels()
{
    QFETCH(QLabel *, label);
    // A text too small to read does not fit either, however well its box
    // holds it.
    const int pixels = smallestTextPixels(label);
    QVERIFY2(pixels >= MinimumTextPixels,
             qPrintable(QStringLiteral("drawn %1 pixels high, needs %2").arg(pixels).arg(MinimumTextPixels)));
    if (label->wordWrap()) {
        QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                 qPrintable(QStringLiteral("needs %1 pixels of height, has %2")
                                .arg(label->heightForWidth(label->width()))
                                .arg(label->height())));
        return;
    }
    const QSize needed = label->sizeHint();
    QVERIFY2(needed.width() <= label->width(),
             qPrintable(QStringLiteral("needs %1 pixels of width, has %2").arg(needed.width()).arg(label->width())));
    // The line box includes the descent below the lowest letters; one pixel
    // of it may fall outside without cutting a glyph.
    QVERIFY2(needed.height() <= label->height() + 1,
             qPrintable(QStringLiteral("needs %1 pixels of height, has %2").arg(needed.height()).arg(label->height())));
}

void TstTextFit::buttons_data()
{
    QTest::addColumn<QPushButton *>("button");
    for (const auto &[name, window] : windows()) {
        for (QPushButton *button : window->findChildren<QPushButton *>()) {
            if (!button->text().isEmpty())
                QTest::addRow("%s/%s", qPrintable(name), qPrintable(button->objectName())) << button;
        }
    }
}

void TstTextFit::buttons()
{
    QFETCH(QPushButton *, button);
    const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
    const int room = button->width() - 2 * frame;
    const int needed = button->fontMetrics().horizontalAdvance(button->text());
    QVERIFY2(needed <= room, qPrintable(QStringLiteral("needs %1 pixels, has %2").arg(needed).arg(room)));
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
    QTest::newRow("DestinationComBox/Outlook 2011") << m_main->DestinationComBox << 2 << 1;
}

void TstTextFit::listEntries()
{
    QFETCH(QComboBox *, list);
    QFETCH(int, source);
    QFETCH(int, entry);
    m_main->SourceComBox->setCurrentIndex(source);
    list->setCurrentIndex(entry);
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.editable = false;
    const QRect field = list->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list);
    const int needed = list->fontMetrics().horizontalAdvance(list->itemText(entry));
    QVERIFY2(needed <= field.width(),
             qPrintable(QStringLiteral("needs %1 pixels, has %2").arg(needed).arg(field.width())));
}

QTEST_MAIN(TstTextFit)
#include "tst_textfit.moc"
