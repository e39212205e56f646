#include "app/QConverterMainWindow.h"

void QConverterMainWindow::CreateActions() {}
void QConverterMainWindow::CreateMenus() {}
void QConverterMainWindow::OpenHelp() {}
void QConverterMainWindow::OpenAboutProduct() {}
void QConverterMainWindow::OnLicenseAgreement() {}
void QConverterMainWindow::OnCheckUpdate() {}
void QConverterMainWindow::NoUpdateAvailable() {}
void QConverterMainWindow::OnEmailSupport() {}
void QConverterMainWindow::OnViewSupport() {}
void QConverterMainWindow::OnGenerateTicket() {}
void QConverterMainWindow::OnKnowledgeBase() {}
QString QConverterMainWindow::ReadEmailToSupport() const { return QString(); }
QString QConverterMainWindow::ReadViewSupportLink() const { return QString(); }
QString QConverterMainWindow::ReadSubmitEnquiryLink() const { return QString(); }
QString QConverterMainWindow::ReadKBLink() const { return QString(); }
