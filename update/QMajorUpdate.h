#pragma once

#include "ui_ShowMajorVerAvail.h"

#include <QDialog>
#include <QString>

// The offer of a major update, which replaces the installed version's files:
// "Install" hands over to the package download, "Cancel" drops the
// downloaded version file.
class QMajorUpdate : public QDialog, public Ui::ShowMajorVerAvail
{
    Q_OBJECT

public:
    explicit QMajorUpdate(QWidget *parent = nullptr);
    ~QMajorUpdate() override;

    // The first line of the downloaded version file as it stands, blanks
    // included, as one short line; empty when the file cannot be read.
    static QString ReadDownloadedVersion();

public Q_SLOTS:
    void DownloadApp();
    void CancelDownload();

private:
    void ConnectButtons();
    void ShowVersionDetails();
};
