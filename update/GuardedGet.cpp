/*
 * Builds an update request from the shared UpdateLimits and returns the started reply for the
 * caller to connect.
 */
#include "update/GuardedGet.h"

#include "update/UpdateState.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

QNetworkReply *GuardedGet(QNetworkAccessManager *http, const QUrl &url, qint64 readBufferSize)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(UpdateLimits.transferTimeoutMs);
    QNetworkReply *reply = http->get(request);
    // Set before the event loop runs again, so the cap holds from the first byte.
    reply->setReadBufferSize(readBufferSize);
    return reply;
}
