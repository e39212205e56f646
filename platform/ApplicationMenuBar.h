#pragma once

namespace Platform {

// Whether a menu bar without a parent is the application's menu bar for all
// its windows, as on the Mac. Where it is not, such a bar would be a window
// of its own, so each window carries its menu bar itself.
bool hasApplicationMenuBar();

} // namespace Platform
