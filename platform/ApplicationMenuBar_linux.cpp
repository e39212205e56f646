#include "platform/ApplicationMenuBar.h"

namespace Platform {

bool hasApplicationMenuBar()
{
    // Linux desktops that show menus at the top of the screen do it per
    // window; a menu bar without a window shows nowhere.
    return false;
}

} // namespace Platform
