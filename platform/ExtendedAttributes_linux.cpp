/*
 * Copies extended attributes by listing the source's names, then reading each value and setting it
 * on the target; every list and read takes two calls, one asking the size with a null buffer, one
 * filling a buffer of that size.
 */
#include "platform/ExtendedAttributes.h"

#include <QList>

#include <cerrno>

#include <sys/xattr.h>

namespace Platform {

// The l-calls act on a link itself; Linux refuses user attributes on links
// with EPERM, and system namespaces to ordinary users the same way.
AttributeCopy copyExtendedAttributes(const QByteArray &from, const QByteArray &to, int *reason)
{
    const ssize_t size = ::llistxattr(from.constData(), nullptr, 0);
    if (size < 0) {
        // ENOTSUP means the file system keeps no attributes, so there is nothing to copy.
        if (errno == ENOTSUP)
            return AttributeCopy::Copied;
        *reason = errno;
        return AttributeCopy::ReadFailed;
    }
    QByteArray names(size, Qt::Uninitialized);
    const ssize_t got = ::llistxattr(from.constData(), names.data(), size_t(names.size()));
    if (got < 0) {
        *reason = errno;
        return AttributeCopy::ReadFailed;
    }
    names.truncate(got);
    // Names come NUL-terminated one after another, as in "user.a\0user.b\0", so splitting leaves a
    // trailing empty piece.
    for (const QByteArray &name : names.split('\0')) {
        if (name.isEmpty())
            continue;
        const ssize_t valueSize = ::lgetxattr(from.constData(), name.constData(), nullptr, 0);
        if (valueSize < 0) {
            *reason = errno;
            return AttributeCopy::ReadFailed;
        }
        QByteArray value(valueSize, Qt::Uninitialized);
        const ssize_t valueGot = ::lgetxattr(from.constData(), name.constData(), value.data(), size_t(value.size()));
        if (valueGot < 0) {
            *reason = errno;
            return AttributeCopy::ReadFailed;
        }
        // Any other failure stops the copy, leaving the attributes set so far on the target.
        if (::lsetxattr(to.constData(), name.constData(), value.constData(), size_t(valueGot), 0) != 0
            && errno != ENOTSUP && errno != EPERM) {
            *reason = errno;
            return AttributeCopy::WriteFailed;
        }
    }
    return AttributeCopy::Copied;
}

} // namespace Platform
