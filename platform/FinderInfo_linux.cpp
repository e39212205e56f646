#include "platform/FinderInfo.h"

#include <QFile>

#include <sys/xattr.h>

namespace Platform {

// Linux keeps unprivileged attributes in the "user." namespace; behind it
// stands the name the Mac gives this attribute.
const char *const FinderInfoAttribute = "user.com.apple.FinderInfo";

namespace {
constexpr int FinderInfoSize = 32;

void putBigEndian32(unsigned char *out, quint32 value)
{
    out[0] = uchar(value >> 24);
    out[1] = uchar(value >> 16);
    out[2] = uchar(value >> 8);
    out[3] = uchar(value);
}

quint32 bigEndian32(const unsigned char *in)
{
    return (quint32(in[0]) << 24) | (quint32(in[1]) << 16) | (quint32(in[2]) << 8) | quint32(in[3]);
}
} // namespace

bool setFinderInfo(const QString &path, quint32 type, quint32 creator)
{
    // FileInfo (type, creator, flags, location, reserved) then the extended
    // Finder information, all zero but type and creator.
    unsigned char info[FinderInfoSize] = {};
    putBigEndian32(info, type);
    putBigEndian32(info + 4, creator);
    const QByteArray native = QFile::encodeName(path);
    return ::setxattr(native.constData(), FinderInfoAttribute, info, sizeof info, 0) == 0;
}

bool finderInfo(const QString &path, quint32 *type, quint32 *creator)
{
    unsigned char info[FinderInfoSize] = {};
    const QByteArray native = QFile::encodeName(path);
    if (::getxattr(native.constData(), FinderInfoAttribute, info, sizeof info) != FinderInfoSize)
        return false;
    if (type)
        *type = bigEndian32(info);
    if (creator)
        *creator = bigEndian32(info + 4);
    return true;
}

} // namespace Platform
