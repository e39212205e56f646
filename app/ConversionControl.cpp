#include "app/QConverterMainWindow.h"

void QConverterMainWindow::StartFormatConversion() {}
void QConverterMainWindow::StopConversion() {}
void QConverterMainWindow::ProgressBarSettings(long long) {}
void QConverterMainWindow::ProgressBarSettingsForOlmFile(long long) {}
void QConverterMainWindow::SetProgressValue(long long) {}
void QConverterMainWindow::SetProgressValueForOlmFile(long long) {}
void QConverterMainWindow::SetProgressValueForPostBoxMail(long long) {}
void QConverterMainWindow::SetProgressValueForOlmMail() {}
void QConverterMainWindow::HideProgressBar() {}
void QConverterMainWindow::VisivaleProgLab() {}
void QConverterMainWindow::OnNoDataIntoFile() {}
void QConverterMainWindow::OnSuccessfullConversion() {}
void QConverterMainWindow::TakeBusyLook() {}
