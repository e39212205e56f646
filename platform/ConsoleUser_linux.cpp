/*
 * Looks up the name of the user running the program with the reentrant passwd lookup, in a buffer
 * sized by the system's hint.
 */
#include "platform/ConsoleUser.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace Platform {

QString consoleUserName()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system sets no bound; 16384 bytes are used then.
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry {};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return QString();
    return QString::fromLocal8Bit(found->pw_name);
}

} // namespace Platform
