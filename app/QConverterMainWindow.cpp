#include "app/QConverterMainWindow.h"

#include "worker/QMessageSavingThread.h"

#include <QCloseEvent>

QConverterMainWindow::QConverterMainWindow(QWidget *parent)
    : QWidget(parent)
{
    setupUi(this);
    CreateActions();
    CreateMenus();
    SetupConnections();
}

QConverterMainWindow::~QConverterMainWindow() = default;

void QConverterMainWindow::SetupConnections()
{
    savingThread = new QMessageSavingThread;
}

void QConverterMainWindow::WriteDefaultVersionInfo()
{
}

void QConverterMainWindow::OnConversionFailed(const QString &)
{
}

void QConverterMainWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
}
