#include "platform/PathExchange.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace Platform {

ExchangeResult exchangePaths(const QByteArray &first, const QByteArray &second, int *reason)
{
    if (::renameat2(AT_FDCWD, first.constData(), AT_FDCWD, second.constData(), RENAME_EXCHANGE) == 0)
        return ExchangeResult::Exchanged;
    *reason = errno;
    // Older kernels lack the call; many file systems (network ones, FAT) lack
    // the exchange.
    if (*reason == EINVAL || *reason == ENOSYS || *reason == ENOTSUP)
        return ExchangeResult::Unsupported;
    return ExchangeResult::Failed;
}

} // namespace Platform
