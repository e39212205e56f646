/*
 * Runs the Python read-back script on a converted mailbox path and parses its standard output as a
 * JSON array. Every failure returns an empty array and sets error.
 */
#include "support/MailReadBack.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QProcess>
#include <QStandardPaths>

namespace TestSupport {

QJsonArray readMailBack(const QString &path, QString *error)
{
    // The lookup searches PATH. Without python3 nothing is started.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        *error = QStringLiteral("python3 is not installed");
        return QJsonArray();
    }
    QProcess reader;
    // MAILVANE_SOURCE_DIR is a string macro set at build time and joined to the script's path.
    reader.start(python, { QStringLiteral(MAILVANE_SOURCE_DIR "/tests/support/mail_readback.py"), path });
    // No time limit of its own: CTest's ends a reader that hangs.
    if (!reader.waitForFinished(-1) || reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0) {
        *error = QStringLiteral("the reader failed: ") + QString::fromLocal8Bit(reader.readAllStandardError());
        return QJsonArray();
    }
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(reader.readAllStandardOutput(), &parse);
    // The output must parse and its top level must be a list. A single JSON object also counts as
    // a failure.
    if (parse.error != QJsonParseError::NoError || !document.isArray()) {
        *error = QStringLiteral("the reader's output is not a JSON list: ") + parse.errorString();
        return QJsonArray();
    }
    // Cleared on success, so an empty error means the array came from the reader.
    error->clear();
    return document.array();
}

} // namespace TestSupport
