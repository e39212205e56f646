#pragma once

#include <QByteArray>

namespace Platform {

enum class AttributeCopy { Copied, ReadFailed, WriteFailed };

// Copies the extended attributes of the entry at from to the entry at to; a
// link's own attributes, never those of what it points to. A file system
// that keeps none, or an attribute that only the system may set, is no
// reason to fail. Otherwise *reason (an errno value) says why the attributes
// could not be read from from or set on to.
AttributeCopy copyExtendedAttributes(const QByteArray &from, const QByteArray &to, int *reason);

} // namespace Platform
