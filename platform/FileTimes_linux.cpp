#include "platform/FileTimes.h"

#include <cerrno>

#include <fcntl.h>

namespace Platform {

// Linux names the nanosecond times st_atim and st_mtim.
int copyFileTimes(const QByteArray &path, const struct stat &status)
{
    const struct timespec times[2] = { status.st_atim, status.st_mtim };
    if (::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return 0;
}

} // namespace Platform
