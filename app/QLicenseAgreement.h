#pragma once

#include "ui_ULADialog.h"

#include <QDialog>

// The end-user agreement shown at the first start. Both buttons close it as
// accepted; the caller reads AgreeButton's checked state.
class QLicenseAgreement : public QDialog, public Ui::ULADialog
{
    Q_OBJECT

public:
    explicit QLicenseAgreement(QWidget *parent = nullptr);
    ~QLicenseAgreement() override;

private:
    void LoadAgreementText();
};
