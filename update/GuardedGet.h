#pragma once

#include <QtGlobal>

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

// Sends the GET of an update file with the guards that every download of the
// update needs against a server it cannot trust: a redirection is refused
// like any other status but 200, a transfer that receives nothing for the
// transfer timeout of UpdateLimits fails, and the network layer stops reading
// from the server while `readBufferSize` bytes wait to be taken, so a server
// that sends without end costs no more memory than that.
QNetworkReply *GuardedGet(QNetworkAccessManager *http, const QUrl &url, qint64 readBufferSize);
