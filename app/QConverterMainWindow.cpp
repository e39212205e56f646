#include "app/QConverterMainWindow.h"

#include "app/Startup.h"
#include "platform/WindowTitle.h"
#include "update/ConversionRefusal.h"
#include "update/VersionPreferences.h"
#include "worker/Bundle.h"
#include "worker/QMessageSavingThread.h"
#include "worker/SourceFormat.h"

#include <QCloseEvent>
#include <QFile>
#include <QMessageBox>

QConverterMainWindow::QConverterMainWindow(QWidget *parent)
    : QWidget(parent)
{
    setupUi(this);
    DestinationComBox->insertItem(0, QIcon(), OutlookTarget);

    progressBar->setValue(0);
    progressBar->hide();
    stopButton->hide();
    labelProgress->hide();
    labelPath->hide();
    // It names the output folder, whose name may look like markup.
    labelPath->setTextFormat(Qt::PlainText);

    CreateActions();
    CreateMenus();
    SetupConnections();

    // The root user's store stands for "preferences already set up", whoever
    // runs the program.
    if (!QFile::exists(RootVersionPreferencesPath))
        WriteDefaultVersionInfo();
}

QConverterMainWindow::~QConverterMainWindow() = default;

namespace {

// The worker is never deleted: it lives until the program ends. It is made
// in a function of its own, which the leak check's suppressions name, so that
// they cover this one object and nothing else the window makes.
QMessageSavingThread *createLifelongWorker()
{
    return new QMessageSavingThread;
}

} // namespace

void QConverterMainWindow::SetupConnections()
{
    StartButton->setStyleSheet(QStringLiteral("QPushButton:enabled {border-image: url(:/images/img_Start.png);}"));
    stopButton->setStyleSheet(QStringLiteral("QPushButton:enabled {border-image: url(:/images/img_Cancel.png);}"));
    helpButton->setStyleSheet(QStringLiteral("QPushButton:enabled {border-image: url(:/images/img_Help.png);}"));

    savingThread = createLifelongWorker();

    // The order matters: slots of one signal run in the order of connection,
    // and the target list is refilled only after the source field was reset.
    connect(savingThread, SIGNAL(Setting(long long)), this, SLOT(ProgressBarSettings(long long)));
    connect(savingThread, SIGNAL(CurrentValue()), this, SLOT(SetProgressValueForOlmMail()));
    connect(savingThread, SIGNAL(OnProgressvalue(long long)), this, SLOT(SetProgressValue(long long)));
    connect(SourceComBox, SIGNAL(currentIndexChanged(int)), this, SLOT(ChangeSourceLineEdit(int)));
    connect(savingThread, SIGNAL(OnProgressValueForMail()), this, SLOT(SetProgressValueForOlmMail()));
    connect(savingThread, SIGNAL(OnProgressValuePostBoxMail(long long)), this,
            SLOT(SetProgressValueForPostBoxMail(long long)));
    connect(savingThread, SIGNAL(FinishScaning()), this, SLOT(HideProgressBar()));
    connect(savingThread, SIGNAL(FileSavedSuccessFully()), this, SLOT(OnSuccessfullConversion()));
    connect(stopButton, SIGNAL(clicked()), this, SLOT(StopConversion()));
    connect(savingThread, SIGNAL(SettingForOlm(long long)), this, SLOT(ProgressBarSettingsForOlmFile(long long)));
    connect(savingThread, SIGNAL(SigForProgressValueOfOlm(long long)), this,
            SLOT(SetProgressValueForOlmFile(long long)));
    connect(SaveButton, SIGNAL(clicked()), this, SLOT(SaveLocationOfFile()));
    connect(SourceButton, SIGNAL(clicked()), this, SLOT(SourceLocationOfFile()));
    connect(StartButton, SIGNAL(clicked()), this, SLOT(StartFormatConversion()));
    connect(SourceComBox, SIGNAL(currentIndexChanged(int)), this, SLOT(ItemChangedOfDestCmoboBox()));
    connect(savingThread, SIGNAL(ShowProgressLabel()), this, SLOT(VisivaleProgLab()));
    connect(savingThread, SIGNAL(NoDataIntoFile()), this, SLOT(OnNoDataIntoFile()));
    connect(helpButton, SIGNAL(clicked()), this, SLOT(OpenHelp()));
    connect(savingThread, SIGNAL(ConversionFailed(QString)), this, SLOT(OnConversionFailed(QString)));
    connect(savingThread, SIGNAL(finished()), this, SLOT(OnWorkerFinished()));
}

void QConverterMainWindow::WriteDefaultVersionInfo()
{
    // The defaults hold no update text, so the recorded one stays.
    VersionPreferences().RecordInstalled(QStringLiteral("Major"), QString::fromLatin1(ProgramVersion));
}

void QConverterMainWindow::OnConversionFailed(const QString &sentence)
{
    // The sentence names the user's files, and a file name may look like markup.
    QMessageBox box(QMessageBox::Information, QString(), sentence, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void QConverterMainWindow::closeEvent(QCloseEvent *event)
{
    if (RefuseEndWhileConverting(this)) {
        event->ignore();
        return;
    }
    const QMessageBox::StandardButton answer =
        QMessageBox::warning(this, Platform::shownWindowTitle(QStringLiteral("Mailvane\n")),
                             QStringLiteral("Do you want to close  \nMailvane? "), QMessageBox::Yes | QMessageBox::No,
                             QMessageBox::NoButton);
    if (answer == QMessageBox::Yes)
        event->accept();
    else
        event->ignore();
}
