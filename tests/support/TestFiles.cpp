/*
 * Small file helpers for tests: finding corpus files and the built tools, reading and writing
 * whole files, and listing a folder tree; no function keeps state between calls.
 */
#include "support/TestFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace TestSupport {

QString corpusPath(const QString &relative)
{
    const QString path = QStringLiteral(MAILVANE_CORPUS_DIR "/") + relative;
    // A missing file gives an empty string, so a caller can use isEmpty() to skip a test when the
    // corpus is absent.
    return QFileInfo::exists(path) ? path : QString();
}

QString toolsDir()
{
    // The environment variable wins over the build-time folder when it is set and not empty.
    const QByteArray fromEnv = qgetenv("MAILVANE_TOOLS_DIR");
    if (!fromEnv.isEmpty())
        return QString::fromLocal8Bit(fromEnv);
    return QStringLiteral(MAILVANE_BINARY_DIR "/tools");
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Parent folders are made first; when that fails, it shows only as a failed open.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size() && file.flush();
}

QStringList filesBelow(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace TestSupport
