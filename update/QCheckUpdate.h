#pragma once

#include "ui_CheckUpdate.h"

#include <QDialog>
#include <QString>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// The hidden checker behind "Check for Updates...": fetches the version file
// under UpdateLink and opens an offer when it names a newer version that is
// not installed yet, or emits NoUpdates(). It sends its request from the
// constructor; everything else arrives through the event loop.
class QCheckUpdate : public QDialog, public Ui::CheckUpdate
{
    Q_OBJECT

public:
    explicit QCheckUpdate(QWidget *parent = nullptr);
    ~QCheckUpdate() override;

    // Whether the offered version is the one recorded as installed.
    static bool IsVersionAlreadyInstalled(const QString &line);

Q_SIGNALS:
    void NoUpdates();

public Q_SLOTS:
    void httpRequestFinished();
    void readResponseHeader();

private Q_SLOTS:
    void writeResponseBody();

private:
    void StartVersionCheck();
    void StartVersionFileDownload();
    void DecideOnVersion(const QString &line);

    QNetworkAccessManager *http = nullptr;
    QNetworkReply *reply = nullptr;
    bool httpRequestAborted = false;
    bool writeFailed = false;
    QString fileName;
    bool downloading = false;
    QFile *file = nullptr;
};
