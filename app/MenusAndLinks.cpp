/*
 * Builds the window's menus and answers their entries. CreateActions makes each action and
 * connects it to a slot; CreateMenus must follow it, since it adds those pointers to the menus.
 * The support entries read a link setting and pass its text to Platform::openUrlText, while help
 * and license open files below ResourcesPath. About opens a new dialog each time, and the update
 * entry starts a QCheckUpdate unless a conversion runs.
 */
#include "app/QConverterMainWindow.h"

#include "app/AboutDlg.h"
#include "platform/ApplicationMenuBar.h"
#include "platform/UrlOpener.h"
#include "update/QCheckUpdate.h"
#include "update/UpdateState.h"
#include "worker/Bundle.h"
#include "worker/ConversionState.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

void QConverterMainWindow::CreateActions()
{
    helpTopicsAction = new QAction(tr("&Help Topics..."), this);
    connect(helpTopicsAction, SIGNAL(triggered()), this, SLOT(OpenHelp()));

    aboutAction = new QAction(tr("&About Mailvane"), this);
    // On macOS, Qt moves actions with the about or application-specific role into the application
    // menu, whatever menu they are added to.
    aboutAction->setMenuRole(QAction::AboutRole);
    connect(aboutAction, SIGNAL(triggered()), this, SLOT(OpenAboutProduct()));

    licenseAction = new QAction(tr("&License Agreement"), this);
    licenseAction->setMenuRole(QAction::ApplicationSpecificRole);
    connect(licenseAction, SIGNAL(triggered()), this, SLOT(OnLicenseAgreement()));

    checkUpdateAction = new QAction(tr("Check for Updates..."), this);
    checkUpdateAction->setMenuRole(QAction::ApplicationSpecificRole);
    connect(checkUpdateAction, SIGNAL(triggered()), this, SLOT(OnCheckUpdate()));

    emailSupportAction = new QAction(tr("Email to Tarvenn Support"), this);
    connect(emailSupportAction, SIGNAL(triggered()), this, SLOT(OnEmailSupport()));

    viewSupportAction = new QAction(tr("View Support Section"), this);
    connect(viewSupportAction, SIGNAL(triggered()), this, SLOT(OnViewSupport()));

    submitEnquiryAction = new QAction(tr("Submit Enquiry"), this);
    connect(submitEnquiryAction, SIGNAL(triggered()), this, SLOT(OnGenerateTicket()));

    knowledgeBaseAction = new QAction(tr("View Knowledgebase Articles"), this);
    connect(knowledgeBaseAction, SIGNAL(triggered()), this, SLOT(OnKnowledgeBase()));
}

void QConverterMainWindow::CreateMenus()
{
    const bool shared = Platform::hasApplicationMenuBar();
    // A menu bar without a parent is the one shared by all windows on macOS; otherwise the window
    // owns it.
    menuBar = new QMenuBar(shared ? nullptr : this);

    applicationMenu = menuBar->addMenu(tr("Mailvane"));
    applicationMenu->addAction(aboutAction);
    applicationMenu->addAction(licenseAction);
    applicationMenu->addAction(checkUpdateAction);

    helpMenu = menuBar->addMenu(tr("&Help"));
    helpMenu->addAction(helpTopicsAction);
    helpMenu->addAction(emailSupportAction);
    helpMenu->addAction(viewSupportAction);
    helpMenu->addAction(submitEnquiryAction);
    helpMenu->addAction(knowledgeBaseAction);

    // A desktop that takes the window's menus into its own top bar hides
    // this bar; otherwise it runs along the window's top edge and the form
    // moves down by its height, keeping its own geometry.
    if (shared || menuBar->isNativeMenuBar())
        return;
    const int barHeight = menuBar->sizeHint().height();
    const QList<QWidget *> content = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    // Only direct children move, and top-level windows among them stay where they are; for a bar
    // 20 pixels high, a widget at y 10 moves to 30 and a 400-pixel-high window becomes 420.
    for (QWidget *widget : content) {
        if (widget != menuBar && !widget->isWindow())
            widget->move(widget->x(), widget->y() + barHeight);
    }
    setFixedSize(width(), height() + barHeight);
    menuBar->setGeometry(0, 0, width(), barHeight);
}

QString QConverterMainWindow::ReadEmailToSupport() const
{
    // An empty setting still yields the bare "mailto:" prefix.
    return QStringLiteral("mailto:") + ReadLinkSetting(QStringLiteral("EmailToSupport"));
}

QString QConverterMainWindow::ReadViewSupportLink() const
{
    return ReadLinkSetting(QStringLiteral("ViewSupportLink"));
}

QString QConverterMainWindow::ReadSubmitEnquiryLink() const
{
    return ReadLinkSetting(QStringLiteral("SubmitEnquiryLink"));
}

QString QConverterMainWindow::ReadKBLink() const
{
    return ReadLinkSetting(QStringLiteral("KBLink"));
}

void QConverterMainWindow::OpenHelp()
{
    // The help page is opened as a file: URL built from the bundle's resources path.
    Platform::openUrlText(QStringLiteral("file://") + ResourcesPath + QStringLiteral("/help/Mailvane.htm"));
}

void QConverterMainWindow::OnLicenseAgreement()
{
    Platform::openUrlText(QStringLiteral("file://") + ResourcesPath + QStringLiteral("/Eula.pdf"));
}

void QConverterMainWindow::OnEmailSupport()
{
    Platform::openUrlText(ReadEmailToSupport());
}

void QConverterMainWindow::OnViewSupport()
{
    Platform::openUrlText(ReadViewSupportLink());
}

void QConverterMainWindow::OnGenerateTicket()
{
    Platform::openUrlText(ReadSubmitEnquiryLink());
}

void QConverterMainWindow::OnKnowledgeBase()
{
    Platform::openUrlText(ReadKBLink());
}

void QConverterMainWindow::OpenAboutProduct()
{
    // A new box each time; a closed one stays a hidden child of the window.
    auto *about = new AboutDlg(this);
    // Modal but shown with show(), so this returns at once while the dialog blocks input to the
    // other windows.
    about->setModal(true);
    about->show();
}

void QConverterMainWindow::OnCheckUpdate()
{
    // During a run the entry does nothing and shows no message.
    if (ConversionRunning)
        return;
    auto *checker = new QCheckUpdate(this);
    // Only the no-update outcome is wired here; the checker stays hidden and, as a child of the
    // window, is deleted with it at the latest.
    connect(checker, SIGNAL(NoUpdates()), this, SLOT(NoUpdateAvailable()));
    checker->setVisible(false);
}

void QConverterMainWindow::NoUpdateAvailable()
{
    // When UpdateFound is set, the no-update message is not shown.
    if (UpdateFound)
        return;
    QMessageBox::information(this, QStringLiteral("Mailvane"), tr("There are no updates available.\n"),
                             QMessageBox::Ok);
}
