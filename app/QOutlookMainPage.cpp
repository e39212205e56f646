/*
 * Starts the interface: the constructor builds the main window, shows the splash picture through
 * HoldOnScreen for two seconds, hides it, then shows the main window. CreateMainWindow must run
 * before ShowMainWindow. Of the slots, only OnThisPage acts, by showing the page.
 */
#include "app/QOutlookMainPage.h"

#include "app/QConverterMainWindow.h"
#include "app/Startup.h"

#include <QPixmap>
#include <QSplashScreen>

QOutlookMainPage::QOutlookMainPage(QWidget *parent)
    : QWidget(parent)
{
    setupUi(this);
    CreateMainWindow();

    const QPixmap picture(QStringLiteral(":/images/img_Main.png"));
    splash = new QSplashScreen(picture);
    splash->setVisible(true);
    HoldOnScreen(splash, std::chrono::seconds(2));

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
