#include "app/QConverterMainWindow.h"

int LastSourceIndex = 0;

void QConverterMainWindow::ChangeSourceLineEdit(int) {}
void QConverterMainWindow::ItemChangedOfDestCmoboBox() {}
void QConverterMainWindow::SourceLocationOfFile() {}
void QConverterMainWindow::SaveLocationOfFile() {}
void QConverterMainWindow::FillDefaultMailFolder() {}
void QConverterMainWindow::BrowseSourceFolder() {}
