#pragma once

#include "ui_ShowUpdateAvail.h"

#include <QDialog>
#include <QString>

// The offer of a minor update: "Update" hands over to the package download,
// "Cancel" drops the downloaded version file.
class QShowUpdate : public QDialog, public Ui::ShowUpdateAvail
{
    Q_OBJECT

public:
    explicit QShowUpdate(QWidget *parent = nullptr);
    ~QShowUpdate() override;

    // The first line of the downloaded version file as it stands, blanks
    // included, as one short line; empty when the file cannot be read.
    static QString ReadDownloadedVersion();

public Q_SLOTS:
    void DownloadApp();
    void CancelDownload();

private:
    void ShowVersionDetails();
};
