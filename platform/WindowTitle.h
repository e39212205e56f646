#pragma once

#include <QString>

namespace Platform {

// A window title as this system's title bars can show it. Some texts of the
// Mac's windows end their titles with a line break, which a title bar there
// leaves out; where a window manager would draw it as a missing glyph, line
// breaks are dropped (one within the title becomes a blank).
QString shownWindowTitle(const QString &title);

} // namespace Platform
