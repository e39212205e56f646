#pragma once

#include <QByteArray>
#include <QString>

namespace TestSupport {

// A file of the shared corpus of real mail; empty when the corpus is absent.
QString corpusPath(const QString &relative);

// The folder holding the built tools (convert-driver).
QString toolsDir();

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

// Resets the conversion state and flags as at program start.
void resetConversionState();

} // namespace TestSupport
