#pragma once

#include "ui_MainWindowDlg.h"

#include <QWidget>

class QAction;
class QCloseEvent;
class QMenu;
class QMenuBar;
class QMessageSavingThread;

// The index of the source list at the moment a source was last chosen.
extern int LastSourceIndex;

// The application's single main window: source, target, output folder,
// start and stop, progress, menus and help.
class QConverterMainWindow : public QWidget, public Ui::MainWindowDlg
{
    Q_OBJECT

public:
    explicit QConverterMainWindow(QWidget *parent = nullptr);
    ~QConverterMainWindow() override;

    QMessageSavingThread *worker() const { return savingThread; }

public Q_SLOTS:
    void SaveLocationOfFile();
    void SourceLocationOfFile();
    void StartFormatConversion();
    void ProgressBarSettings(long long n);
    void SetProgressValue(long long v);
    void OpenAboutProduct();
    void OpenHelp();
    void StopConversion();
    void OnViewSupport();
    void OnGenerateTicket();
    void OnKnowledgeBase();
    void OnLicenseAgreement();
    void OnEmailSupport();
    void OnSuccessfullConversion();
    void ProgressBarSettingsForOlmFile(long long n);
    void SetProgressValueForOlmFile(long long v);
    void ItemChangedOfDestCmoboBox();
    void VisivaleProgLab();
    void OnNoDataIntoFile();
    void OnCheckUpdate();
    void NoUpdateAvailable();
    void OnConversionFailed(const QString &sentence);

private Q_SLOTS:
    void ChangeSourceLineEdit(int index);
    void SetProgressValueForOlmMail();
    void SetProgressValueForPostBoxMail(long long d);
    void HideProgressBar();
    void OnWorkerFinished();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // Construction (QConverterMainWindow.cpp).
    void SetupConnections();
    void WriteDefaultVersionInfo();

    // Source and target choice (SourceTargetChoice.cpp).
    void FillDefaultMailFolder();
    void BrowseSourceFolder();

    // Conversion control and progress (ConversionControl.cpp).
    void TakeBusyLook();

    // Menus, help and links (MenusAndLinks.cpp).
    void CreateActions();
    void CreateMenus();
    QString ReadEmailToSupport() const;
    QString ReadViewSupportLink() const;
    QString ReadSubmitEnquiryLink() const;
    QString ReadKBLink() const;

    QMessageSavingThread *savingThread = nullptr;

    QAction *helpTopicsAction = nullptr;
    QAction *aboutAction = nullptr;
    QAction *licenseAction = nullptr;
    QAction *emailSupportAction = nullptr;
    QAction *viewSupportAction = nullptr;
    QAction *submitEnquiryAction = nullptr;
    QAction *knowledgeBaseAction = nullptr;
    QAction *checkUpdateAction = nullptr;
    QMenu *applicationMenu = nullptr;
    QMenu *helpMenu = nullptr;
    QMenuBar *menuBar = nullptr;

    // Progress ranges above what an int holds are scaled down by this factor,
    // values with them.
    long long progressScale = 1;
    // The bar's value before scaling, so small steps still add up.
    long long progressPosition = 0;
};
