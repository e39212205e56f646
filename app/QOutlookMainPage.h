#pragma once

#include "ui_OutlookMainPageDlg.h"

#include <QWidget>

class QConverterMainWindow;
class QSplashScreen;

// Brings up the user interface: builds the main window, shows the start
// image for two seconds, then the main window. The page itself stays hidden.
class QOutlookMainPage : public QWidget, public Ui::OutlookMainPageDlg
{
    Q_OBJECT

public:
    explicit QOutlookMainPage(QWidget *parent = nullptr);
    ~QOutlookMainPage() override;

public Q_SLOTS:
    void OnContinue();
    void OnThisPage();
    void OnHelp();
    void OnTimeOut();

private:
    void CreateMainWindow();
    void ShowMainWindow();

    QConverterMainWindow *mainWindow = nullptr;
    QSplashScreen *splash = nullptr;
};
