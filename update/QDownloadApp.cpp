#include "update/QDownloadApp.h"

#include "update/BundleInstaller.h"
#include "update/ConversionRefusal.h"
#include "update/GuardedGet.h"
#include "update/ReplyBody.h"
#include "update/ServerText.h"
#include "update/UpdateDownloadFolder.h"
#include "update/UpdateState.h"
#include "update/VersionPreferences.h"
#include "worker/ProgressScale.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

namespace {

// What the box shows comes from the server, the package or file names, so it
// is never taken as markup.
void showInformation(const QString &text)
{
    QMessageBox box(QMessageBox::Information, QString(), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString packageTooLarge()
{
    return QStringLiteral("The update package is larger than %1 MB, so it is not downloaded.")
        .arg(UpdateLimits.packageSize / 1048576);
}

// Why the download stops for want of room, or empty when there is room.
QString noRoom(const ReplyBody::Room &room, const QString &folder)
{
    if (room.enough)
        return QString();
    if (room.reason != 0)
        return FailureSentence("read the free space of", folder, room.reason);
    constexpr qint64 Megabyte = 1048576;
    const qint64 margin = UpdateLimits.freeSpaceMargin / Megabyte;
    const qint64 available = room.available / Megabyte;
    if (room.needed <= 0)
        return QStringLiteral("The update package is not downloaded: %1 MB must stay free in %2, and only %3 MB are "
                              "free there.")
            .arg(margin)
            .arg(folder)
            .arg(available);
    return QStringLiteral("The update package is not downloaded: it needs %1 MB more, %2 MB must stay free in %3, and "
                          "only %4 MB are free there.")
        .arg((room.needed + Megabyte - 1) / Megabyte)
        .arg(margin)
        .arg(folder)
        .arg(available);
}

// A package that came compressed is unpacked by the network layer, which
// gives no reason of its own when the package cannot be read.
bool cameCompressed(QNetworkReply *reply)
{
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed();
    return reply->error() == QNetworkReply::UnknownContentError && !encoding.isEmpty()
        && encoding.compare("identity", Qt::CaseInsensitive) != 0;
}

// Where a download's end is told once the progress display has gone: room
// for the longest sentence, wrapped, and for the restart text, above the
// button.
const QRect EndTextArea(150, 10, 331, 302);

// The rate window is judged this many times over its length.
constexpr int RateSteps = 6;

} // namespace

QDownloadApp::QDownloadApp(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    DownLoadProgressLabel->setTextFormat(Qt::PlainText);
    SetupFinishControls();
    offeredVersion = UpdateRecord.version;
    // While another dialog downloads or installs an update, this one starts
    // nothing: two would share the package and replace the bundle in turn.
    if (!TakeUpdateTurn(this)) {
        phase = Phase::Ended;
        ShowNotice(QStringLiteral("An update is already being downloaded or installed, or waits for Mailvane to be "
                                  "restarted, so no other update is started."));
        return;
    }
    SetupPackageDownload();
    // A download refused before its request leaves the turn to the next one.
    if (phase == Phase::NotStarted) {
        phase = Phase::Ended;
        ReturnUpdateTurn(this);
    }
}

QDownloadApp::~QDownloadApp()
{
    if (installer)
        installer->wait();
    if (reply) {
        reply->disconnect(this);
        reply->abort();
    }
    file = FileDescriptor();
    if (!packagePath.isEmpty())
        QFile::remove(packagePath);
}

void QDownloadApp::SetupFinishControls()
{
    OkButton->hide();
    RestartLabel->hide();
    CloseButton->hide();
    connect(OkButton, SIGNAL(clicked()), this, SLOT(OnOk()));
    connect(CloseButton, SIGNAL(clicked()), this, SLOT(close()));
}

void QDownloadApp::SetupPackageDownload()
{
    http = new QNetworkAccessManager(this);
    StartPackageDownload();
}

void QDownloadApp::StartPackageDownload()
{
    // A program that is not signed can verify no update, so nothing is
    // fetched for it.
    QString reason;
    if (!BundleInstaller::CanVerifyUpdates(BundleInstaller::RunningBundlePath(), &reason)) {
        ShowFailure(reason);
        return;
    }
    // Nothing in the download folder is touched before it is known to be
    // this user's own.
    downloadFolder = UpdateDownloadFolder(&reason);
    if (downloadFolder.isEmpty()) {
        ShowFailure(reason);
        return;
    }
    if (QFile::exists(VersionFilePath))
        QFile::remove(VersionFilePath);

    const QUrl url = UpdateFileUrl(QStringLiteral("Mailvane.zip"));

    // Each download writes a file of its own, which no other running copy of
    // the program writes into or removes; being new, it is never a link or
    // anything else that stood in the folder.
    const QFileInfo name(url.path());
    const QByteArray suffix = name.suffix().isEmpty() ? QByteArray() : '.' + QFile::encodeName(name.suffix());
    QByteArray path = QFile::encodeName(downloadFolder + name.completeBaseName()) + "-XXXXXX" + suffix;
    file = FileDescriptor(::mkstemps(path.data(), int(suffix.size())));
    if (!file.isOpen()) {
        ShowFailure(FailureSentence("create a file in", downloadFolder, errno));
        return;
    }
    packagePath = QFile::decodeName(path);
    // Nothing is fetched that the disk has no room for beside its margin.
    const QString refusal = noRoom(ReplyBody::RoomFor(file.get(), 0, UpdateLimits.freeSpaceMargin), downloadFolder);
    if (!refusal.isEmpty()) {
        DropPackage();
        ShowFailure(refusal);
        return;
    }

    // What is taken in stays within the cap and this buffer.
    reply = GuardedGet(http, url, UpdateLimits.readBufferSize);
    ++httpGetId;
    phase = Phase::AwaitingStatus;
    connect(reply, SIGNAL(metaDataChanged()), this, SLOT(readResponseHeader()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(writeResponseBody()));
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(updateDataReadProgress(qint64, qint64)));
    connect(reply, SIGNAL(finished()), this, SLOT(replyFinished()));
    // Every byte restarts the transfer timeout, so a server that drips could
    // hold the dialog for ever; a lowest rate bounds how long it takes.
    if (UpdateLimits.minimumRate > 0 && UpdateLimits.rateWindowMs > 0) {
        rateWatch = new QTimer(this);
        rateWatch->setInterval(UpdateLimits.rateWindowMs / RateSteps);
        connect(rateWatch, SIGNAL(timeout()), this, SLOT(checkTransferRate()));
        rateSamples = { 0 };
        rateWatch->start();
    }

    InfoLabel->setText(QStringLiteral("Please wait process will take few ") + QStringLiteral("seconds or minutes "));
}

bool QDownloadApp::Downloading() const
{
    return phase == Phase::AwaitingStatus || phase == Phase::Receiving;
}

// The download ends here, for a reason the dialog gives once the reply has
// ended.
void QDownloadApp::StopDownload(const QString &reason)
{
    phase = Phase::Stopping;
    stopReason = reason;
    if (!reply->isFinished())
        reply->abort();
}

void QDownloadApp::readResponseHeader()
{
    if (!reply || sender() != reply || phase != Phase::AwaitingStatus)
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    if (status.toInt() == 200) {
        phase = Phase::Receiving;
        downloadTime.start();
        bool known = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (!known)
            return;
        announced = length;
        if (announced > UpdateLimits.packageSize) {
            StopDownload(packageTooLarge());
            return;
        }
        const QString refusal =
            noRoom(ReplyBody::RoomFor(file.get(), announced, UpdateLimits.freeSpaceMargin), downloadFolder);
        if (!refusal.isEmpty())
            StopDownload(refusal);
        return;
    }

    phase = Phase::Abandoned;
    ShowNotice(QStringLiteral("Failed: ")
               + ServerText::OneLine(
                   QString::fromLatin1(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray())));
    // Qt ends a reply with an error status by itself, often while the box is
    // open; one that is still running is aborted now.
    if (reply && !reply->isFinished())
        reply->abort();
}

void QDownloadApp::writeResponseBody()
{
    if (!reply || sender() != reply)
        return;
    if (!Downloading()) {
        ReplyBody::Discard(reply);
        return;
    }
    // A piece of at most a buffer at a time, counted and measured against
    // the free space before it is written: the cap holds to the byte, the
    // disk keeps its margin, and no write keeps the window waiting long.
    const ReplyBody::Bounds bounds { UpdateLimits.packageSize, UpdateLimits.readBufferSize, announced,
                                     UpdateLimits.freeSpaceMargin };
    ReplyBody::Room room;
    int reason = 0;
    switch (ReplyBody::Write(reply, file.get(), bounds, &received, &room, &reason)) {
    case ReplyBody::Outcome::Written:
        return;
    case ReplyBody::Outcome::TooLarge:
        StopDownload(packageTooLarge());
        break;
    case ReplyBody::Outcome::NoRoom:
        StopDownload(noRoom(room, downloadFolder));
        break;
    case ReplyBody::Outcome::WriteFailed:
        StopDownload(FailureSentence("write", packagePath, reason));
        break;
    }
}

void QDownloadApp::checkTransferRate()
{
    if (!reply) {
        rateWatch->stop();
        return;
    }
    rateSamples.append(received);
    if (rateSamples.size() <= RateSteps)
        return;
    const qint64 gained = received - rateSamples.takeFirst();
    if (!Downloading() || gained * 1000 >= UpdateLimits.minimumRate * UpdateLimits.rateWindowMs)
        return;
    StopDownload(QStringLiteral("The server sent less than %1 KB a second for %2 seconds, so the download was stopped.")
                     .arg(UpdateLimits.minimumRate / 1024)
                     .arg(UpdateLimits.rateWindowMs / 1000));
}

void QDownloadApp::done(int result)
{
    // The user can no longer follow or stop a download once its dialog is
    // gone: it ends, and the partial package with it, without a message.
    if (reply && !reply->isFinished()) {
        phase = Phase::Abandoned;
        reply->abort();
    }
    QDialog::done(result);
}

void QDownloadApp::updateDataReadProgress(qint64 done, qint64 total)
{
    // A reply stopped while it reported its data still reports them once
    // it has ended; the end is on the screen by then.
    if (sender() && sender() != reply)
        return;
    // Qt reports an unknown length as -1; the bar then shows a busy indicator.
    if (total < 0)
        total = 0;
    const qint64 step = ProgressScaleFor(total);
    ExeDownLoadProgressBar->reset();
    ExeDownLoadProgressBar->setMaximum(int(total / step));
    ExeDownLoadProgressBar->setValue(int(qMin(done, total > 0 ? total : done) / step));

    const qint64 seconds = downloadTime.isValid() ? downloadTime.elapsed() / 1000 : 0;
    TimeElapsedLabel->setText(TimeElapsedText(done, total, seconds));
    const QString rate = TransferRateText(done, seconds);
    if (!rate.isEmpty())
        TransferRateLabel->setText(rate);
}

QString QDownloadApp::TimeElapsedText(qint64 received, qint64 total, qint64 seconds)
{
    const double megabytes = double(received) / 1048576;
    const double allMegabytes = double(total) / 1048576;
    return QStringLiteral("Time Elapsed: ") + QString::number(seconds) + QStringLiteral(" sec ") + QStringLiteral("(")
        + QString::number(megabytes, 'f', 2) + QStringLiteral(" MB of  ") + QString::number(allMegabytes, 'f', 2)
        + QStringLiteral(" MB copied) ");
}

QString QDownloadApp::TransferRateText(qint64 received, qint64 seconds)
{
    if (seconds <= 0)
        return QString();
    const qint64 rate = received / 1048576 * 1024 / seconds;
    if (rate <= 0)
        return QString();
    return QStringLiteral("Transfer Rate: ") + QString::number(rate) + QStringLiteral(" KB/sec ");
}

void QDownloadApp::replyFinished()
{
    if (!reply || sender() != reply)
        return;
    if (rateWatch)
        rateWatch->stop();
    if (Downloading() && reply->bytesAvailable() > 0)
        writeResponseBody();
    // A package whose last bytes the system could not keep would be a
    // broken one.
    if (Downloading() && reply->error() == QNetworkReply::NoError && !file.close())
        StopDownload(FailureSentence("write", packagePath, errno));
    if (Downloading() && reply->error() != QNetworkReply::NoError) {
        const int seconds = UpdateLimits.transferTimeoutMs / 1000;
        if (reply->error() == QNetworkReply::OperationCanceledError && phase == Phase::Receiving)
            StopDownload(QStringLiteral("The server sent nothing for %1 seconds.").arg(seconds));
        // The head of the answer may never have ended, however much of it came.
        else if (reply->error() == QNetworkReply::OperationCanceledError)
            StopDownload(QStringLiteral("The server's answer did not get as far as the package within %1 seconds.")
                             .arg(seconds));
        else if (cameCompressed(reply))
            StopDownload(
                QStringLiteral("The server sent the update package compressed (%1), and it could not be read.")
                    .arg(ServerText::OneLine(QString::fromLatin1(reply->rawHeader("Content-Encoding").trimmed()))));
        else
            StopDownload(reply->errorString());
    }
    reply->deleteLater();
    reply = nullptr;
    httpDownloadRequestFinished(httpGetId, !Downloading());
}

void QDownloadApp::BlankProgressDisplay()
{
    InfoLabel->setText(QStringLiteral(" "));
    DownLoadLabel->setText(QStringLiteral(" "));
    TimeElapsedLabel->setText(QStringLiteral(" "));
    TransferRateLabel->setText(QStringLiteral(" "));
    ExeDownLoadProgressBar->hide();
}

// Every end but an installed update leaves its sentence whole where the
// progress was, wrapped, and a button that closes the window.
void QDownloadApp::ShowEnd()
{
    for (QWidget *progress : std::initializer_list<QWidget *> { InfoLabel, DownLoadLabel, TimeElapsedLabel,
                                                                TransferRateLabel, ExeDownLoadProgressBar })
        progress->hide();
    DownLoadProgressLabel->setGeometry(EndTextArea);
    DownLoadProgressLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    DownLoadProgressLabel->setWordWrap(true);
    CloseButton->show();
}

void QDownloadApp::ShowNotice(const QString &text)
{
    BlankProgressDisplay();
    DownLoadProgressLabel->setText(text);
    DownLoadProgressLabel->show();
    ShowEnd();
    showInformation(text);
}

void QDownloadApp::DropPackage()
{
    file = FileDescriptor();
    if (!packagePath.isEmpty())
        QFile::remove(packagePath);
    packagePath.clear();
}

// A download that fails tells why, as a refused status does.
void QDownloadApp::ShowFailure(const QString &reason)
{
    ShowNotice(ServerText::OneLineSentence(QStringLiteral("Failed: ") + reason));
}

void QDownloadApp::httpDownloadRequestFinished(int id, bool error)
{
    if (phase == Phase::Abandoned)
        DropPackage();
    if (id != httpGetId)
        return;
    file = FileDescriptor();

    if (error || !Downloading()) {
        const bool abandoned = phase == Phase::Abandoned;
        phase = Phase::Ended;
        ReturnUpdateTurn(this);
        DropPackage();
        // A refused status has shown its reason already.
        if (abandoned)
            BlankProgressDisplay();
        else
            ShowFailure(stopReason);
        return;
    }

    InfoLabel->setText(QStringLiteral("      "));
    DownLoadLabel->setText(QStringLiteral("      "));
    InfoLabel->hide();
    DownLoadLabel->hide();
    TimeElapsedLabel->hide();
    TransferRateLabel->hide();
    ExeDownLoadProgressBar->hide();
    DownLoadProgressLabel->hide();

    if (InstallStarted) {
        phase = Phase::Ended;
        ReturnUpdateTurn(this);
        DropPackage();
        CloseButton->show();
        return;
    }
    RunInstallation();
}

void QDownloadApp::RunInstallation()
{
    bundlePath = BundleInstaller::RunningBundlePath();
    bundleParentDir = QFileInfo(bundlePath).absolutePath();
    if (packagePath.isEmpty()) {
        phase = Phase::Ended;
        ReturnUpdateTurn(this);
        return;
    }
    phase = Phase::Installing;
    InstallStarted = true;
    // The installation removes the package, whatever its outcome.
    const QString package = packagePath;
    packagePath.clear();
    installer = QThread::create([this, package] {
        installation.installed = BundleInstaller::InstallPackage(package, downloadFolder, bundlePath, offeredVersion,
                                                                 &installation.version, &installation.failure);
    });
    installer->setParent(this);
    connect(installer, SIGNAL(finished()), this, SLOT(InstallationFinished()));
    installer->start();
}

void QDownloadApp::InstallationFinished()
{
    if (!installer || sender() != installer)
        return;
    installer->deleteLater();
    installer = nullptr;
    if (!installation.installed) {
        phase = Phase::Ended;
        // The next update may try again.
        InstallStarted = false;
        ReturnUpdateTurn(this);
        ShowNotice(ServerText::OneLineSentence(installation.failure));
        return;
    }
    phase = Phase::Installed;
    // What is recorded as installed is what the package's signature says.
    SetUpdateRecord(UpdateRecord.kind, installation.version, UpdateRecord.updateText);
    RestartLabel->setGeometry(EndTextArea);
    OkButton->show();
    RestartLabel->show();
}

void QDownloadApp::SaveInstalledUpdateRecord()
{
    if (QFile::exists(RootVersionPreferencesPath))
        QFile::remove(RootVersionPreferencesPath);
    VersionPreferences preferences;
    preferences.RecordInstalled(UpdateRecord.kind, UpdateRecord.version);
    preferences.RecordUpdateText(UpdateRecord.updateText);
    preferences.sync();
}

void QDownloadApp::OnOk()
{
    // Ending now would cut a conversion's output short.
    if (RefuseEndWhileConverting(this))
        return;
    SaveInstalledUpdateRecord();
    // The user starts the updated program by hand; nothing of the old one
    // may run on, not even the main window's close question.
    ::_exit(0);
}
