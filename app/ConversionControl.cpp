/*
 * Runs a conversion from the main window and mirrors its progress. StartFormatConversion checks
 * the paths and the output folder, asks before replacing an earlier output, switches the window to
 * its busy look and hands the chosen source format and target to the worker. The worker's signals
 * then drive the progress slots. ProgressBarSettings picks progressScale and must come before the
 * value slots, which all go through SetScaledValue and keep progressPosition unscaled.
 * HideProgressBar, run on FinishScaning, on a confirmed stop or by OnWorkerFinished, restores the
 * idle look.
 */
#include "app/QConverterMainWindow.h"

#include "platform/UrlOpener.h"
#include "worker/Bundle.h"
#include "worker/ConversionState.h"
#include "worker/FileOperations.h"
#include "worker/ProgressScale.h"
#include "worker/QMessageSavingThread.h"
#include "worker/SourceFormat.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

namespace {

// A value outside the range leaves the bar where it is, as QProgressBar does,
// and is not remembered either.
void SetScaledValue(QProgressBar *bar, long long scale, long long &position, long long value)
{
    // Integer division: with scale 1000, a value of 2599 shows as 2.
    const long long scaled = value / scale;
    if (scaled < bar->minimum() || scaled > bar->maximum())
        return;
    position = value;
    bar->setValue(int(scaled));
}

// The six inputs of the choice; help and the menus stay usable throughout.
void SetInputsEnabled(Ui::MainWindowDlg &form, bool enabled)
{
    const QList<QWidget *> inputs { form.SourceComBox,      form.sourceLocation,     form.SourceButton,
                                    form.DestinationComBox, form.DestinaionLocation, form.SaveButton };
    for (QWidget *input : inputs)
        input->setEnabled(enabled);
}

} // namespace

void QConverterMainWindow::TakeBusyLook()
{
    // Zeroed here too, so a run whose worker sends steps before any range starts counting from 0.
    progressPosition = 0;
    progressBar->setValue(0);
    progressBar->show();
    stopButton->show();
    labelProgress->show();
    StartButton->hide();
    StartLabel->hide();
    labelPath->hide();
    SetInputsEnabled(*this, false);
}

void QConverterMainWindow::HideProgressBar()
{
    progressBar->hide();
    stopButton->hide();
    labelProgress->hide();
    StartButton->show();
    StartLabel->show();
    SetInputsEnabled(*this, true);
}

void QConverterMainWindow::OnWorkerFinished()
{
    // A Start pressed after the run's last FinishScaning() but before its
    // thread ended started nothing and gets no FinishScaning() of its own;
    // once the thread is gone and no new run took its place, nothing is busy.
    if (!savingThread->isRunning())
        HideProgressBar();
}

void QConverterMainWindow::VisivaleProgLab()
{
    labelProgress->show();
    stopButton->show();
    StartButton->hide();
    StartLabel->hide();
}

void QConverterMainWindow::StartFormatConversion()
{
    // Counted before the checks, so a refused Start uses up its number.
    ++IdentityCounter;
    // LastSourceIndex records the format a path was picked for; once the list shows another
    // format, that path no longer counts.
    if (SourceComBox->currentIndex() != LastSourceIndex)
        SourcePath = QString();

    // Both missing gives one message; otherwise the destination is reported before the source.
    if (DestinationPath.isEmpty() && SourcePath.isEmpty()) {
        QMessageBox::information(nullptr, QString(), QStringLiteral("Select source and destination file path."));
        return;
    }
    if (DestinationPath.isEmpty()) {
        QMessageBox::information(nullptr, QString(), QStringLiteral("Select destination path."));
        return;
    }
    if (SourcePath.isEmpty()) {
        QMessageBox::information(nullptr, QString(), QStringLiteral("Select source file path."));
        return;
    }

    const QFileInfo destination(DestinationPath + QLatin1Char('/'));
    // The destination must be an existing folder the user may write to.
    if (!destination.isDir() || !destination.isWritable()) {
        QMessageBox::information(this, QStringLiteral("Mailvane"),
                                 QStringLiteral("No write permission for selected destination. "
                                                "Choose another location to save converted file."));
        return;
    }

    const QString target = DestinationComBox->currentText();
    // Any other target gets an empty extension.
    QLatin1String extension("");
    if (target == AppleMailTarget)
        extension = AppleMailFolderExtension;
    else if (target == OutlookTarget)
        extension = OutlookPackageExtension;
    const QString name = OutputIdentityName(IdentityCounter, extension);
    const QString outputPath = DestinationPath + QLatin1Char('/') + name;

    // QDir::exists is true only for a folder, so the question comes up only when a folder of that
    // name is there.
    if (QDir(outputPath).exists()) {
        const QMessageBox::StandardButton answer =
            QMessageBox::warning(this, QStringLiteral("Mailvane"),
                                 name + QStringLiteral(" already exists at this location. Do you want to replace it?"),
                                 QMessageBox::Yes | QMessageBox::No);
        // No reopens the folder chooser and starts nothing; the user must press Start again, which
        // also takes a new number.
        if (answer == QMessageBox::No) {
            SaveLocationOfFile();
            return;
        }
        // Any answer but Yes or No starts nothing.
        if (answer != QMessageBox::Yes)
            return;
        TakeBusyLook();
        // The writers clear what is left of an earlier output themselves.
        RemoveTree(outputPath);
    } else {
        TakeBusyLook();
    }

    // The worker gets the index and the target text; OnSuccessfullConversion later reads what ran
    // from the worker's request(), not from the lists.
    savingThread->sourceFormat = SourceComBox->currentIndex();
    savingThread->targetClient = target;
    savingThread->RequestStart();
}

void QConverterMainWindow::StopConversion()
{
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QString());
    box.setText(QStringLiteral("Process cannot be resumed from the current stage."));
    box.setInformativeText(QStringLiteral("Do you want to abort current process?"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes)
        return;
    // The window goes idle at once, whether or not the thread has ended; OnWorkerFinished runs
    // again when it does.
    StopRequested = true;
    ConversionAborted = true;
    HideProgressBar();
}

void QConverterMainWindow::ProgressBarSettings(long long n)
{
    // ProgressScaleFor picks the divisor, so n / progressScale becomes the bar's maximum; the
    // position restarts at 0 for the new range.
    progressScale = ProgressScaleFor(n);
    progressPosition = 0;
    progressBar->reset();
    progressBar->setMaximum(int(n / progressScale));
    progressBar->setMinimum(0);
    progressBar->setValue(0);
    progressBar->show();
}

void QConverterMainWindow::ProgressBarSettingsForOlmFile(long long n)
{
    // Ranges from this signal follow the same scaling as any other.
    ProgressBarSettings(n);
}

void QConverterMainWindow::SetProgressValue(long long v)
{
    SetScaledValue(progressBar, progressScale, progressPosition, v);
}

void QConverterMainWindow::SetProgressValueForOlmFile(long long v)
{
    SetScaledValue(progressBar, progressScale, progressPosition, v);
}

void QConverterMainWindow::SetProgressValueForPostBoxMail(long long d)
{
    // Adds d to the unscaled position: with scale 1000 and position 1500, d = 700 gives 2200,
    // shown as 2.
    SetScaledValue(progressBar, progressScale, progressPosition, progressPosition + d);
}

void QConverterMainWindow::SetProgressValueForOlmMail()
{
    // One step per finished item, on either of the two signals connected here.
    SetScaledValue(progressBar, progressScale, progressPosition, progressPosition + 1);
}

void QConverterMainWindow::OnNoDataIntoFile()
{
    QMessageBox::information(nullptr, QString(),
                             QStringLiteral("The selected file is either an invalid file or empty."));
}

void QConverterMainWindow::OnSuccessfullConversion()
{
    // The lists may show other choices by now: the inputs are enabled again
    // while a backup is written, and the question is about what ran.
    const ConversionRequest &ran = savingThread->request();
    const QString target = ran.targetClient;
    const QString question = QStringLiteral("\nConversion of selected ") + SourceComBox->itemText(ran.sourceFormat)
        + QStringLiteral(" to ") + target
        + QStringLiteral(" completed successfully. Do you want to view steps of importing converted file ?");
    // Only the bar is hidden here; stop button, labels and inputs are left as they are.
    progressBar->hide();
    labelPath->setText(QStringLiteral("File saved successfully at ") + DestinationPath);

    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QString());
    box.setText(question);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes)
        return;

    QString page;
    // For any other target, Yes opens no page.
    if (target == OutlookTarget)
        page = QStringLiteral("/help/Import_Files_to_Outlook_2011.htm");
    else if (target == AppleMailTarget)
        page = QStringLiteral("/help/Import_files_to_Apple_Mail.htm");
    else
        return;
    Platform::openUrlText(QStringLiteral("file://") + ResourcesPath + page);
}
