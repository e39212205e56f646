/*
 * Tests the converter's main window: its state after construction, the access of its slots, each
 * expected signal-to-slot connection, the order its slots run in, its style sheets, the version
 * preferences its constructor writes, and the message boxes for a failed conversion and for
 * closing. SlotRecorder registers a slot-begin hook that logs each slot run on one watched window
 * into shared globals. Before each test, init resets the global conversion state, removes the root
 * preferences file and clears the version store, so every window starts from the same preferences.
 * ModalAnswerer answers the boxes and records what they showed.
 */
#include "app/QConverterMainWindow.h"
#include "app/Startup.h"
#include "gui/support/ModalAnswerer.h"
#include "support/ConversionStateReset.h"
#include "support/TestFiles.h"
#include "support/WaitLimit.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QCloseEvent>
#include <QMetaMethod>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// Qt calls these hooks around every slot that a signal invokes directly; the
// test library's own signal dumper uses them.
struct QSignalSpyCallbackSet
{
    using BeginCallback = void (*)(QObject *caller, int index, void **argv);
    using EndCallback = void (*)(QObject *caller, int index);
    BeginCallback signal_begin_callback;
    // Only this hook is filled in below; the other three stay null.
    BeginCallback slot_begin_callback;
    EndCallback signal_end_callback;
    EndCallback slot_end_callback;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet *callbacks);

namespace {

// Shared with slotBegins, a plain function that cannot carry state; a second live recorder would
// replace the watched object, and its destructor would unregister the hook for both.
QObject *watched = nullptr;
QStringList slotsRun;

void slotBegins(QObject *receiver, int index, void **)
{
    // Ignores slots of every other object; methodSignature is normalized, such as
    // "ChangeSourceLineEdit(int)", which is the form the tests compare against.
    if (receiver == watched)
        slotsRun.append(QString::fromLatin1(receiver->metaObject()->method(index).methodSignature()));
}

// Records, in order, the window's slots that signals run while it lives.
class SlotRecorder
{
public:
    explicit SlotRecorder(QObject *window)
    {
        watched = window;
        // Clears the log so each recorder starts empty.
        slotsRun.clear();
        // Static, so the registered pointer stays valid after the constructor returns.
        static QSignalSpyCallbackSet callbacks = { nullptr, slotBegins, nullptr, nullptr };
        qt_register_signal_spy_callbacks(&callbacks);
    }
    ~SlotRecorder()
    {
        // Unregistering comes before clearing watched, so no callback runs against an object that
        // is being let go.
        qt_register_signal_spy_callbacks(nullptr);
        watched = nullptr;
    }
};

} // namespace

class TstMainWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void stateAfterConstruction();
    void slotDeclarations_data();
    void slotDeclarations();
    void connections_data();
    void connections();
    void sourceChangeRunsSlotsInOrder();
    void bothMessageSignalsAdvanceOneSlot();
    void styleSheets();
    void defaultVersionPreferences_data();
    void defaultVersionPreferences();
    void conversionFailureIsShown();
    void closeEvent_data();
    void closeEvent();

private:
    // Holds the root preferences file that init removes and defaultVersionPreferences may create.
    QTemporaryDir m_dir;
};

void TstMainWindow::initTestCase()
{
    // Before the first QSettings: keeps the user's own preferences untouched.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    RootVersionPreferencesPath = m_dir.filePath(QStringLiteral("root-preferences.conf"));
}

void TstMainWindow::init()
{
    // Resets global conversion state that an earlier test may have changed, such as
    // ConversionRunning set by closeEvent.
    TestSupport::resetConversionState();
    QFile::remove(RootVersionPreferencesPath);
    // Clears the version store the window reads and writes, so defaultVersionPreferences sees only
    // what it stores itself.
    QSettings(QStringLiteral("apple"), QStringLiteral("Vanecfg.db")).clear();
}

void TstMainWindow::cleanup()
{
    // Also reset after each test, so a test that sets ConversionRunning leaves nothing behind for
    // later ones.
    TestSupport::resetConversionState();
}

void TstMainWindow::stateAfterConstruction()
{
    QConverterMainWindow window;
    QCOMPARE(window.SourceComBox->currentIndex(), 0);
    QCOMPARE(window.DestinationComBox->count(), 1);
    QCOMPARE(window.DestinationComBox->itemText(0), QStringLiteral("Outlook 2011"));
    QVERIFY(window.sourceLocation->text().isEmpty());
    QVERIFY(window.DestinaionLocation->text().isEmpty());
    QCOMPARE(window.progressBar->value(), 0);
    QVERIFY(window.worker());
    QVERIFY(!window.worker()->isRunning());
    // The start and stop buttons share one rectangle, with one laid over the other.
    QCOMPARE(window.StartButton->geometry(), window.stopButton->geometry());
}

void TstMainWindow::slotDeclarations_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<int>("access");
    const int pub = QMetaMethod::Public;
    const int priv = QMetaMethod::Private;
    const QList<QPair<const char *, int>> table = {
        { "SaveLocationOfFile()", pub },
        { "SourceLocationOfFile()", pub },
        { "StartFormatConversion()", pub },
        { "ProgressBarSettings(long long)", pub },
        { "SetProgressValue(long long)", pub },
        { "OpenAboutProduct()", pub },
        { "OpenHelp()", pub },
        { "StopConversion()", pub },
        { "OnViewSupport()", pub },
        { "OnGenerateTicket()", pub },
        { "OnKnowledgeBase()", pub },
        { "OnLicenseAgreement()", pub },
        { "OnEmailSupport()", pub },
        { "OnSuccessfullConversion()", pub },
        { "ProgressBarSettingsForOlmFile(long long)", pub },
        { "SetProgressValueForOlmFile(long long)", pub },
        { "ItemChangedOfDestCmoboBox()", pub },
        { "VisivaleProgLab()", pub },
        { "OnNoDataIntoFile()", pub },
        { "OnCheckUpdate()", pub },
        { "NoUpdateAvailable()", pub },
        { "OnConversionFailed(QString)", pub },
        { "ChangeSourceLineEdit(int)", priv },
        { "SetProgressValueForOlmMail()", priv },
        { "SetProgressValueForPostBoxMail(long long)", priv },
        { "HideProgressBar()", priv },
    };
    // Each row is named by its signature, such as "HideProgressBar()".
    for (const auto &row : table)
        QTest::newRow(row.first) << QByteArray(row.first) << row.second;
}

void TstMainWindow::slotDeclarations()
{
    QFETCH(QByteArray, signature);
    QFETCH(int, access);
    const QMetaObject &meta = QConverterMainWindow::staticMetaObject;
    // indexOfSlot needs the normalized signature, hence "long long" in the table; a missing slot
    // gives -1, and the failure message names it.
    const int index = meta.indexOfSlot(signature.constData());
    QVERIFY2(index >= 0, signature.constData());
    QCOMPARE(int(meta.method(index).access()), access);
}

void TstMainWindow::connections_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QByteArray>("slot");
    const QString worker = QStringLiteral("worker");
    // SourceComBox appears twice, once for each of its two slots; CurrentValue and
    // OnProgressValueForMail both go to SetProgressValueForOlmMail.
    const QList<std::tuple<QString, const char *, const char *>> table = {
        { worker, SIGNAL(Setting(long long)), SLOT(ProgressBarSettings(long long)) },
        { worker, SIGNAL(CurrentValue()), SLOT(SetProgressValueForOlmMail()) },
        { worker, SIGNAL(OnProgressvalue(long long)), SLOT(SetProgressValue(long long)) },
        { QStringLiteral("SourceComBox"), SIGNAL(currentIndexChanged(int)), SLOT(ChangeSourceLineEdit(int)) },
        { worker, SIGNAL(OnProgressValueForMail()), SLOT(SetProgressValueForOlmMail()) },
        { worker, SIGNAL(OnProgressValuePostBoxMail(long long)), SLOT(SetProgressValueForPostBoxMail(long long)) },
        { worker, SIGNAL(FinishScaning()), SLOT(HideProgressBar()) },
        { worker, SIGNAL(FileSavedSuccessFully()), SLOT(OnSuccessfullConversion()) },
        { QStringLiteral("stopButton"), SIGNAL(clicked()), SLOT(StopConversion()) },
        { worker, SIGNAL(SettingForOlm(long long)), SLOT(ProgressBarSettingsForOlmFile(long long)) },
        { worker, SIGNAL(SigForProgressValueOfOlm(long long)), SLOT(SetProgressValueForOlmFile(long long)) },
        { QStringLiteral("SaveButton"), SIGNAL(clicked()), SLOT(SaveLocationOfFile()) },
        { QStringLiteral("SourceButton"), SIGNAL(clicked()), SLOT(SourceLocationOfFile()) },
        { QStringLiteral("StartButton"), SIGNAL(clicked()), SLOT(StartFormatConversion()) },
        { QStringLiteral("SourceComBox"), SIGNAL(currentIndexChanged(int)), SLOT(ItemChangedOfDestCmoboBox()) },
        { worker, SIGNAL(ShowProgressLabel()), SLOT(VisivaleProgLab()) },
        { worker, SIGNAL(NoDataIntoFile()), SLOT(OnNoDataIntoFile()) },
        { QStringLiteral("helpButton"), SIGNAL(clicked()), SLOT(OpenHelp()) },
        { worker, SIGNAL(ConversionFailed(QString)), SLOT(OnConversionFailed(QString)) },
    };
    // SIGNAL() prefixes a code character, so signal + 1 drops it for the row name: "2Setting(long
    // long)" gives "worker Setting(long long)".
    for (const auto &[sender, signal, slot] : table)
        QTest::newRow(qPrintable(sender + QLatin1Char(' ') + QLatin1String(signal + 1)))
            << sender << QByteArray(signal) << QByteArray(slot);
}

void TstMainWindow::connections()
{
    QFETCH(QString, sender);
    QFETCH(QByteArray, signal);
    QFETCH(QByteArray, slot);
    QConverterMainWindow window;
    // "worker" names the window's worker object; every other sender is a child widget found by
    // object name.
    QObject *source = sender == QLatin1String("worker") ? static_cast<QObject *>(window.worker())
                                                        : window.findChild<QObject *>(sender);
    QVERIFY(source);
    // Disconnecting succeeds only for a connection that exists; a second
    // attempt shows there was exactly one.
    QVERIFY(QObject::disconnect(source, signal.constData(), &window, slot.constData()));
    QVERIFY(!QObject::disconnect(source, signal.constData(), &window, slot.constData()));
}

void TstMainWindow::sourceChangeRunsSlotsInOrder()
{
    ModalAnswerer answerer;
    QConverterMainWindow window;
    // The worker's OnFinishScanning must reach no slot of the window: disconnecting all of them
    // reports false.
    QVERIFY(!QObject::disconnect(window.worker(), SIGNAL(OnFinishScanning()), &window, nullptr));

    SlotRecorder recorder(&window);
    // Starting from index 0, each change emits currentIndexChanged once, so two changes give four
    // entries, with the two slots alternating in the order they were connected.
    window.SourceComBox->setCurrentIndex(2);
    window.SourceComBox->setCurrentIndex(4);
    QCOMPARE(slotsRun,
             QStringList({ QStringLiteral("ChangeSourceLineEdit(int)"), QStringLiteral("ItemChangedOfDestCmoboBox()"),
                           QStringLiteral("ChangeSourceLineEdit(int)"),
                           QStringLiteral("ItemChangedOfDestCmoboBox()") }));
}

void TstMainWindow::bothMessageSignalsAdvanceOneSlot()
{
    QConverterMainWindow window;
    SlotRecorder recorder(&window);
    // Both signals are connected to the same slot, so each emission runs it exactly once and the
    // log holds two identical entries.
    Q_EMIT window.worker()->CurrentValue();
    Q_EMIT window.worker()->OnProgressValueForMail();
    QCOMPARE(slotsRun,
             QStringList(
                 { QStringLiteral("SetProgressValueForOlmMail()"), QStringLiteral("SetProgressValueForOlmMail()") }));
}

void TstMainWindow::styleSheets()
{
    QConverterMainWindow window;
    // Each button's image comes from its style sheet, and only in the enabled state.
    QCOMPARE(window.StartButton->styleSheet(),
             QStringLiteral("QPushButton:enabled {border-image: url(:/images/img_Start.png);}"));
    QCOMPARE(window.stopButton->styleSheet(),
             QStringLiteral("QPushButton:enabled {border-image: url(:/images/img_Cancel.png);}"));
    QCOMPARE(window.helpButton->styleSheet(),
             QStringLiteral("QPushButton:enabled {border-image: url(:/images/img_Help.png);}"));
}

void TstMainWindow::defaultVersionPreferences_data()
{
    QTest::addColumn<bool>("rootFileExists");
    QTest::addColumn<QVariant>("expectedType");
    QTest::addColumn<QVariant>("expectedNumber");
    QTest::newRow("root-file-absent-overwrites")
        << false << QVariant(QStringLiteral("Major")) << QVariant(QStringLiteral("1.0.0.0"));
    QTest::newRow("root-file-present-leaves-store") << true << QVariant() << QVariant(QStringLiteral("1.0.0.7"));
}

void TstMainWindow::defaultVersionPreferences()
{
    QFETCH(bool, rootFileExists);
    QFETCH(QVariant, expectedType);
    QFETCH(QVariant, expectedNumber);
    {
        // Scoped so that this QSettings writes its values before the window is constructed.
        QSettings stored(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
        stored.setValue(QStringLiteral("VNo"), QStringLiteral("1.0.0.7"));
        stored.setValue(QStringLiteral("VUpdate"), QStringLiteral("notes of the last update"));
    }
    if (rootFileExists)
        QVERIFY(TestSupport::writeFile(RootVersionPreferencesPath, QByteArray("[General]\n")));

    {
        // The window is only constructed and destroyed; its constructor alone makes the writes
        // checked below, and VUpdate must survive in both rows.
        QConverterMainWindow window;
    }

    QSettings settings(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
    QCOMPARE(settings.value(QStringLiteral("VInfoType")), expectedType);
    QCOMPARE(settings.value(QStringLiteral("VNo")), expectedNumber);
    QCOMPARE(settings.value(QStringLiteral("VUpdate")).toString(), QStringLiteral("notes of the last update"));
}

void TstMainWindow::conversionFailureIsShown()
{
    ModalAnswerer answerer;
    // Queues Ok for the next box; the checks right after the emit expect the box to have been
    // shown and answered by then.
    answerer.answer(QMessageBox::Ok);
    QConverterMainWindow window;
    const QString sentence =
        QStringLiteral("Cannot write \"/out/Main Identity_1.mbox/Inbox.mbox\": No space left on device.");
    Q_EMIT window.worker()->ConversionFailed(sentence);
    QCOMPARE(answerer.seen().size(), 1);
    const ModalAnswerer::Seen &seen = answerer.seen().first();
    QCOMPARE(seen.text, sentence);
    QVERIFY(seen.title.isEmpty());
    // The box has no parent window and no title, only the sentence, an Information icon and a
    // single Ok.
    QVERIFY(!seen.hasParent);
    QCOMPARE(seen.icon, QMessageBox::Information);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void TstMainWindow::closeEvent_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<bool>("accepted");
    const QString ask = QStringLiteral("Do you want to close  \nMailvane? ");
    const int yesNo = QMessageBox::Yes | QMessageBox::No;
    QTest::newRow("idle-yes") << false << int(QMessageBox::Yes) << QStringLiteral("Mailvane") << ask << yesNo << true;
    QTest::newRow("idle-no") << false << int(QMessageBox::No) << QStringLiteral("Mailvane") << ask << yesNo << false;
    // No answer is queued, so the box ends without Yes, and the row expects the close to be
    // refused.
    QTest::newRow("idle-escape") << false << int(QMessageBox::NoButton) << QStringLiteral("Mailvane") << ask << yesNo
                                 << false;
    // While a conversion runs, no question is asked: the only button is Ok, and the close is
    // refused.
    QTest::newRow("running-refused") << true << int(QMessageBox::Ok) << QStringLiteral("Mailvane")
                                     << QStringLiteral(
                                            "Application Running !!\nPlease halt the current process to exit.")
                                     << int(QMessageBox::Ok) << false;
}

void TstMainWindow::closeEvent()
{
    QFETCH(bool, running);
    QFETCH(int, answer);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, buttons);
    QFETCH(bool, accepted);
    ModalAnswerer answerer;
    if (answer != QMessageBox::NoButton)
        answerer.answer(QMessageBox::StandardButton(answer));
    QConverterMainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TestSupport::WaitLimitMs));
    // Set after the window is up and exposed and just before close, so only the close handling
    // sees it; cleanup resets it.
    ConversionRunning = running;

    // close() returns whether the close event was accepted, and an accepted close hides the
    // window.
    QCOMPARE(window.close(), accepted);
    QCOMPARE(window.isVisible(), !accepted);
    QCOMPARE(answerer.seen().size(), 1);
    const ModalAnswerer::Seen &seen = answerer.seen().first();
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.text, text);
    QVERIFY(seen.hasParent);
    QCOMPARE(seen.icon, QMessageBox::Warning);
    QCOMPARE(int(seen.buttons), buttons);
    // Only the Yes/No question is checked for a default button, and it must have none set.
    if (buttons != QMessageBox::Ok)
        QCOMPARE(seen.defaultButton, QMessageBox::NoButton);
}

QTEST_MAIN(TstMainWindow)
#include "tst_mainwindow.moc"
