#include "update/QCheckUpdate.h"

#include "update/BundleInstaller.h"
#include "update/BundleSignature.h"
#include "update/GuardedGet.h"
#include "update/QMajorUpdate.h"
#include "update/QShowUpdate.h"
#include "update/ReplyBody.h"
#include "update/UpdateDownloadFolder.h"
#include "update/UpdateState.h"
#include "update/VersionPreferences.h"
#include "update/VersionText.h"
#include "worker/Bundle.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

QCheckUpdate::QCheckUpdate(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    setModal(true);
    StartVersionCheck();
}

QCheckUpdate::~QCheckUpdate() = default;

void QCheckUpdate::StartVersionCheck()
{
    http = new QNetworkAccessManager(this);
    StartVersionFileDownload();
}

void QCheckUpdate::StartVersionFileDownload()
{
    hide();
    downloading = true;

    // Nothing in the download folder is touched before the folder is known
    // to be this user's own.
    const QString folder = UpdateDownloadFolder();
    if (folder.isEmpty()) {
        downloading = false;
        return;
    }
    if (QFile::exists(VersionFilePath))
        QFile::remove(VersionFilePath);

    const QUrl url = UpdateFileUrl(QStringLiteral("Mailvane.txt"));

    fileName = folder + QFileInfo(url.path()).fileName();
    // Whatever stands at that name goes first, so a link left in the folder
    // is never written through.
    QFile::remove(fileName);
    file = new QFile(fileName, this);
    if (!file->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        downloading = false;
        return;
    }

    httpRequestAborted = false;
    reply = GuardedGet(http, url, UpdateLimits.versionFileSize + 1);
    connect(reply, SIGNAL(metaDataChanged()), this, SLOT(readResponseHeader()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(writeResponseBody()));
    connect(reply, SIGNAL(finished()), this, SLOT(httpRequestFinished()));
    // Every byte restarts the transfer timeout, so a server that drips could
    // hold the check open for hours.
    if (UpdateLimits.versionCheckDeadlineMs > 0)
        QTimer::singleShot(UpdateLimits.versionCheckDeadlineMs, reply, [late = reply] { late->abort(); });
}

void QCheckUpdate::readResponseHeader()
{
    if (sender() != reply || httpRequestAborted)
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() == 200)
        return;
    downloading = false;
    httpRequestAborted = true;
    // Qt ends a reply with an error status (400 and above) by itself, with the
    // error flag set; aborting it as well only earns a warning.
    if (status.toInt() < 400)
        reply->abort();
    close();
}

void QCheckUpdate::writeResponseBody()
{
    if (sender() != reply)
        return;
    if (!downloading || writeFailed) {
        ReplyBody::Discard(reply);
        return;
    }
    // Only a short first line counts; a longer file is no version file and
    // would only block the window while it is read. A version file cut short
    // on a full disk would be read as another version, so it counts as a
    // broken transfer too.
    qint64 received = file->size();
    const qint64 limit = UpdateLimits.versionFileSize;
    if (ReplyBody::Write(reply, file, limit, limit + 1, &received) != ReplyBody::Outcome::Written) {
        writeFailed = true;
        reply->abort();
    }
}

void QCheckUpdate::httpRequestFinished()
{
    if (httpRequestAborted && file)
        file->remove();
    if (sender() != reply)
        return;
    if (!httpRequestAborted && !writeFailed && reply->bytesAvailable() > 0)
        writeResponseBody();
    const bool flushed = httpRequestAborted || file->flush();
    const bool error = reply->error() != QNetworkReply::NoError || writeFailed || !flushed;
    reply->deleteLater();
    reply = nullptr;

    file->close();
    if (error) {
        file->remove();
        close();
        UpdateFound = false;
        return;
    }

    if (downloading) {
        QString line;
        if (VersionText::ReadFirstLine(fileName, UpdateLimits.versionFileSize, &line)) {
            line = line.trimmed();
            // Anything but a version the update record holds whole is no
            // version file: the check fails, as for a broken transfer.
            if (!line.isEmpty() && !VersionText::IsUpdateVersion(line)) {
                QFile::remove(fileName);
                close();
                UpdateFound = false;
                return;
            }
            if (!IsVersionAlreadyInstalled(line))
                DecideOnVersion(line);
        }
    }

    if (!UpdateFound)
        Q_EMIT NoUpdates();
}

namespace {

// What offers are judged against: the signed version of the running
// bundle, which an installed update brings, else the program's own.
QString installedVersion()
{
    QString ignored;
    BundleSignature::Identity identity;
    if (!BundleSignature::SignerKey(BundleInstaller::RunningBundlePath(), &ignored, &identity).isEmpty()
        && VersionText::IsUpdateVersion(identity.version))
        return identity.version;
    return QString::fromLatin1(ProgramVersion);
}

} // namespace

void QCheckUpdate::DecideOnVersion(const QString &line)
{
    const QString own = installedVersion();
    if (VersionText::Compare(line, own) <= 0) {
        close();
        return;
    }

    UpdateFound = true;
    QDialog *offer = nullptr;
    if (VersionText::Normalised(line).majorVersion() > VersionText::Normalised(own).majorVersion()) {
        SetUpdateRecord(QStringLiteral("Major"), line, QStringLiteral("Major Update"));
        offer = new QMajorUpdate(this);
    } else {
        SetUpdateRecord(QStringLiteral("Minor"), line, QStringLiteral("Minor Update"));
        offer = new QShowUpdate(this);
    }
    close();
    offer->show();
}

bool QCheckUpdate::IsVersionAlreadyInstalled(const QString &line)
{
    const QString installed = VersionPreferences().InstalledVersion();
    // Without a record nothing counts as installed.
    if (installed.trimmed().isEmpty())
        return false;
    return VersionText::Compare(line, installed) == 0;
}
