#include "update/QDownloadApp.h"

// Shows an empty window for now; the download itself is not built yet.
QDownloadApp::QDownloadApp(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Software Update"));
}

QDownloadApp::~QDownloadApp() = default;
