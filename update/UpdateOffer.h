#pragma once

#include <QString>

class QDialog;
class QTextEdit;

// What the two offer dialogs share; their classes differ only in their forms.
namespace UpdateOffer {

QString ReadDownloadedVersion();
void ShowVersionDetails(QTextEdit *details);
void DownloadApp(QDialog *offer);
void CancelDownload(QDialog *offer);

} // namespace UpdateOffer
