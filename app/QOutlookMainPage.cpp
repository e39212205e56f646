#include "app/QOutlookMainPage.h"

#include "app/QConverterMainWindow.h"

#include <QPixmap>
#include <QSplashScreen>
#include <QThread>

QOutlookMainPage::QOutlookMainPage(QWidget *parent)
    : QWidget(parent)
{
    setupUi(this);
    CreateMainWindow();

    const QPixmap picture(QStringLiteral(":/images/img_Main.png"));
    splash = new QSplashScreen(picture);
    splash->setVisible(true);
    // Nothing runs the event loop during the pause, so the picture is drawn now.
    splash->repaint();

    QThread::sleep(2);

    splash->setVisible(false);
    ShowMainWindow();
}

QOutlookMainPage::~QOutlookMainPage() = default;

void QOutlookMainPage::CreateMainWindow()
{
    mainWindow = new QConverterMainWindow;
}

void QOutlookMainPage::ShowMainWindow()
{
    mainWindow->setVisible(true);
}

void QOutlookMainPage::OnContinue() {}

void QOutlookMainPage::OnThisPage()
{
    show();
}

void QOutlookMainPage::OnHelp() {}

void QOutlookMainPage::OnTimeOut() {}
