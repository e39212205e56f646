#include "app/Startup.h"

#include <QCoreApplication>

// The windows under test show the same faces as in the program.
Q_COREAPP_STARTUP_FUNCTION(InstallFonts)
