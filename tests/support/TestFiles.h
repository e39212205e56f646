#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace TestSupport {

// A file of the shared corpus of real mail; empty when the corpus is absent.
QString corpusPath(const QString &relative);

// The folder holding the built tools (convert-driver).
QString toolsDir();

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

// Every file below root, as paths relative to it, sorted.
QStringList filesBelow(const QString &root);

} // namespace TestSupport
