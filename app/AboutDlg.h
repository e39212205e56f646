#pragma once

#include "ui_AboutDialog.h"

#include <QDialog>

class QLabel;

// The About box: product and version, the operating system, and the contact
// entries and links of the bundle's link settings, read once while it is
// built.
class AboutDlg : public QDialog, public Ui::AboutDialog
{
    Q_OBJECT

public:
    explicit AboutDlg(QWidget *parent);
    ~AboutDlg() override;

private:
    void SetAboutPixmap();
    void FillProductVersion();
    void FillSystemInformation();
    void FillContactInformation();
    void FillContactLabel(const QString &key, QLabel *label);
    void FillLinkLabel(const QString &nameKey, const QString &linkKey, QLabel *label, bool mailto);
};
