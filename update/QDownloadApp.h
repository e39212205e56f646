#pragma once

#include <QDialog>

// The package download dialog opened by an offer's confirming button.
class QDownloadApp : public QDialog
{
    Q_OBJECT

public:
    explicit QDownloadApp(QWidget *parent = nullptr);
    ~QDownloadApp() override;
};
