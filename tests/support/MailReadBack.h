#pragma once

#include <QJsonArray>
#include <QString>

namespace TestSupport {

// Reads converted mail back with Python's own mbox and MIME parsers
// (tests/support/mail_readback.py, which describes the objects): one object
// per mailbox file of path, a file or a folder. On failure the array is empty
// and error says why.
QJsonArray readMailBack(const QString &path, QString *error);

} // namespace TestSupport
