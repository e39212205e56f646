/*
 * Reads the shared ConversionRunning flag, and only while it is set shows a modal warning and
 * refuses the end.
 */
#include "update/ConversionRefusal.h"

#include "worker/ConversionState.h"

#include <QMessageBox>

bool RefuseEndWhileConverting(QWidget *parent)
{
    if (!ConversionRunning)
        return false;
    QMessageBox::warning(parent, QStringLiteral("Mailvane"),
                         QStringLiteral("Application Running !!\nPlease halt the current process to exit."),
                         QMessageBox::Ok);
    return true;
}
