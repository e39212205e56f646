/*
 * Offers a major update: the constructor builds the form, wires its two buttons to the slots and
 * fills the details box; the other methods hand their work to UpdateOffer.
 */
#include "update/QMajorUpdate.h"

#include "update/UpdateOffer.h"

QMajorUpdate::QMajorUpdate(QWidget *parent)
    : QDialog(parent)
{
    // setupUi must come first, since it creates the buttons and the textEdit that the next two
    // calls use.
    setupUi(this);
    ConnectButtons();
    ShowVersionDetails();
}

QMajorUpdate::~QMajorUpdate() = default;

void QMajorUpdate::ConnectButtons()
{
    connect(UpdateButton, SIGNAL(clicked()), this, SLOT(DownloadApp()));
    connect(CancelButton, SIGNAL(clicked()), this, SLOT(CancelDownload()));
}

QString QMajorUpdate::ReadDownloadedVersion()
{
    return UpdateOffer::ReadDownloadedVersion();
}

void QMajorUpdate::ShowVersionDetails()
{
    UpdateOffer::ShowVersionDetails(textEdit);
}

void QMajorUpdate::DownloadApp()
{
    UpdateOffer::DownloadApp(this);
}

void QMajorUpdate::CancelDownload()
{
    UpdateOffer::CancelDownload(this);
}
