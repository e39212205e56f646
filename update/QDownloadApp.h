#pragma once

#include "ui_DownloadUpdate.h"
#include "worker/FileOperations.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>

class QThread;
class QTimer;
class QNetworkAccessManager;
class QNetworkReply;

// The package download dialog opened by an offer's confirming button. It
// fetches "Mailvane.zip" under UpdateLink from its constructor on, shows the
// progress, and once the package is complete installs the bundle in it in
// place of the running one and asks for a restart.
class QDownloadApp : public QDialog, public Ui::DownloadUpdate
{
    Q_OBJECT

public:
    explicit QDownloadApp(QWidget *parent = nullptr);
    ~QDownloadApp() override;

    // Copies UpdateRecord into the update-version preferences.
    static void SaveInstalledUpdateRecord();

    // What TimeElapsedLabel shows after `seconds` whole seconds with
    // `received` of `total` bytes (total 0 when the server sent no length).
    static QString TimeElapsedText(qint64 received, qint64 total, qint64 seconds);
    // What TransferRateLabel shows then; empty when it keeps its text.
    static QString TransferRateText(qint64 received, qint64 seconds);

    // Closing the dialog while it downloads ends the download.
    void done(int result) override;

public Q_SLOTS:
    void httpDownloadRequestFinished(int id, bool error);
    void readResponseHeader();
    void updateDataReadProgress(qint64 done, qint64 total);
    void OnOk();

private Q_SLOTS:
    void writeResponseBody();
    void checkTransferRate();
    void replyFinished();
    void InstallationFinished();

private:
    // Where the dialog is in its work; every decision on the download and its
    // end reads this alone.
    enum class Phase {
        // Nothing asked of the server yet.
        NotStarted,
        // The package is asked for; the server's status has not come.
        AwaitingStatus,
        // The status was 200: the package is written into its file.
        Receiving,
        // The download was stopped here, for stopReason; the reply ends.
        Stopping,
        // A refused status (which has said so) or the closed dialog ended
        // the download; the reply ends, with nothing more to say.
        Abandoned,
        // The package is complete and the installation at work.
        Installing,
        // The update is installed and waits for OK.
        Installed,
        // Ended without an update.
        Ended,
    };
    // Whether the package is still being taken in, so the server's answer
    // is written into its file.
    bool Downloading() const;
    void StopDownload(const QString &reason);

    void SetupFinishControls();
    void SetupPackageDownload();
    void StartPackageDownload();
    void BlankProgressDisplay();
    void ShowEnd();
    void ShowNotice(const QString &text);
    void DropPackage();
    void ShowFailure(const QString &reason);
    void RunInstallation();

    Phase phase = Phase::NotStarted;
    // Why the download was stopped, in the phase Stopping.
    QString stopReason;
    int httpGetId = 0;
    QElapsedTimer downloadTime;
    QNetworkAccessManager *http = nullptr;
    // The package file while it is downloaded, a file of this download's
    // own; closed once complete, removed on failure and by the installation.
    FileDescriptor file;
    QString packagePath;
    QString bundlePath;
    QString bundleParentDir;

    QPointer<QNetworkReply> reply;
    QString downloadFolder;
    // The length the server announced, or -1.
    qint64 announced = -1;
    qint64 received = 0;
    // What had been received at each step of the rate window, oldest first.
    QList<qint64> rateSamples;
    QTimer *rateWatch = nullptr;
    // The version the confirmed offer named; the package must carry it.
    QString offeredVersion;

    // The installation runs on a thread of its own, so the window keeps
    // answering while a large package is unpacked and verified.
    QPointer<QThread> installer;
    // What the installation thread found, read once it has ended.
    struct InstallOutcome
    {
        bool installed = false;
        QString version;
        QString failure;
    };
    InstallOutcome installation;
};
