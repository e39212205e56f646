#pragma once

#include <QByteArray>

#include <sys/stat.h>

namespace Platform {

// Gives the entry at path (a link itself, not what it points to) the access
// and modification times that status holds, to the nanosecond. Returns 0, or
// the errno of the failure.
int copyFileTimes(const QByteArray &path, const struct stat &status);

} // namespace Platform
