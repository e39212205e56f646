#pragma once

#include <QString>

namespace Platform {

// The name of the user logged in at the desktop: the user running this
// program, from the system's user database. Empty when it has no entry.
QString consoleUserName();

} // namespace Platform
