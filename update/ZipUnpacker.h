#pragma once

#include <QString>

namespace ZipUnpacker {

// Unpacks the ZIP archive into the folder, which must exist and be empty.
// The whole archive is refused, before anything is written, when an entry's
// name is absolute or holds "..", when the sizes it declares would leave less
// than a margin of free space, or when they exceed 1 GiB; while unpacking when an entry holds another size than it
// declares; and after unpacking when a link points
// outside the top-level folder it belongs to or to nothing. On failure
// *error names the archive and the reason, and the caller removes the folder.
bool Unpack(const QString &archivePath, const QString &folder, QString *error);

// "The update package <archivePath> <what>": how every sentence about a
// package that cannot be installed begins.
QString PackageSentence(const QString &archivePath, const QString &what);

} // namespace ZipUnpacker
