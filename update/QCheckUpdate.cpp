#include "update/QCheckUpdate.h"

#include "update/QMajorUpdate.h"
#include "update/QShowUpdate.h"
#include "update/UpdateState.h"
#include "worker/ConversionState.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTextStream>
#include <QUrl>

#include <algorithm>

namespace {

// Dot-separated components as numbers; one that is not a number counts 0,
// so "10.0.0.0" and "1.0.0.10" compare as the numbers they show.
QList<qulonglong> versionComponents(const QString &text)
{
    QList<qulonglong> components;
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    for (const QString &part : parts) {
        bool ok = false;
        const qulonglong value = part.trimmed().toULongLong(&ok);
        components.append(ok ? value : 0);
    }
    return components;
}

// Negative, zero or positive as a is older than, the same as or newer than
// b; a missing component counts 0.
int compareVersions(const QList<qulonglong> &a, const QList<qulonglong> &b)
{
    const qsizetype count = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qulonglong x = a.value(i, 0);
        const qulonglong y = b.value(i, 0);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

} // namespace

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
    QNetworkRequest request(url);
    // A redirection is refused like any other status but 200.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    reply = http->get(request);
    connect(reply, SIGNAL(metaDataChanged()), this, SLOT(readResponseHeader()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(writeResponseBody()));
    connect(reply, SIGNAL(finished()), this, SLOT(httpRequestFinished()));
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
    const QByteArray bytes = reply->readAll();
    if (!downloading || writeFailed)
        return;
    // A version file cut short on a full disk would be read as another
    // version, so it counts as a broken transfer.
    if (file->write(bytes) != bytes.size()) {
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
        QFile downloaded(fileName);
        if (downloaded.open(QIODevice::ReadWrite | QIODevice::Text)) {
            QTextStream stream(&downloaded);
            const QString line = stream.readLine().trimmed();
            if (!IsVersionAlreadyInstalled(line))
                DecideOnVersion(line);
            downloaded.close();
        }
    }

    if (!UpdateFound)
        Q_EMIT NoUpdates();
}

void QCheckUpdate::DecideOnVersion(const QString &line)
{
    const QList<qulonglong> offered = versionComponents(line);
    const QList<qulonglong> own = versionComponents(QString::fromLatin1(ProgramVersion));
    if (compareVersions(offered, own) <= 0) {
        close();
        return;
    }

    UpdateFound = true;
    QDialog *offer = nullptr;
    if (offered.value(0) > own.value(0)) {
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
    const QSettings preferences(QStringLiteral("apple"), QStringLiteral("Vanecfg.db"));
    const QString installed = preferences.value(QStringLiteral("VNo")).toString();
    // Without a record nothing counts as installed.
    if (installed.trimmed().isEmpty())
        return false;
    return compareVersions(versionComponents(line), versionComponents(installed)) == 0;
}
