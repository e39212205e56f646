/*
 * Offers a minor update the way the major offer does, but connects its buttons inline; apart from
 * the constructor and destructor, each method hands its work to UpdateOffer.
 */
#include "update/QShowUpdate.h"

#include "update/UpdateOffer.h"

QShowUpdate::QShowUpdate(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    connect(UpdateButton, SIGNAL(clicked()), this, SLOT(DownloadApp()));
    connect(CancelButton, SIGNAL(clicked()), this, SLOT(CancelDownload()));
    ShowVersionDetails();
}

QShowUpdate::~QShowUpdate() = default;

QString QShowUpdate::ReadDownloadedVersion()
{
    return UpdateOffer::ReadDownloadedVersion();
}

void QShowUpdate::ShowVersionDetails()
{
    UpdateOffer::ShowVersionDetails(textEdit);
}

void QShowUpdate::DownloadApp()
{
    // A second click is ignored while this dialog already has a download child.
    UpdateOffer::DownloadApp(this);
}

void QShowUpdate::CancelDownload()
{
    UpdateOffer::CancelDownload(this);
}
