#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace Platform {

// Reads at most maxBytes from the start of the file at path, for a file in a
// folder that every user may write to. Only a regular file standing at the
// path itself is read: a link is not followed and a named pipe or device is
// not waited on, so nothing planted there can stall or redirect the read.
// False when the path holds anything else or cannot be read.
bool readRegularFileHead(const QString &path, qint64 maxBytes, QByteArray *head);

} // namespace Platform
