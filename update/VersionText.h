#pragma once

#include <QString>
#include <QVersionNumber>

// Version texts of updates: dot-separated numbers such as "1.0.0.2".
namespace VersionText {

// The longest version the update record keeps whole.
constexpr int MaxLength = 31;

// Whether text is a version an update may carry: 1 to 8 dot-separated
// decimal components of at most 9 digits each, and short enough for the
// update record.
bool IsUpdateVersion(const QString &text);

// The text up to its first line end, which is any of CR, LF and CR LF.
QString FirstLine(const QString &text);

// The first line of the text file at path, within its first maxLength
// characters; false when the file cannot be opened.
bool ReadFirstLine(const QString &path, qint64 maxLength, QString *line);

// The dot-separated components as a version number, without trailing
// zeros, so that a missing component counts 0; one that is not a number
// counts 0 too.
QVersionNumber Normalised(const QString &text);

// Negative, zero or positive as a is older than, the same as or newer than
// b. Components compare as numbers, so "10.0.0.0" is newer than "9.0.0.0"
// and "1.0.0.10" newer than "1.0.0.9"; one that is not a number counts 0,
// and a missing one counts 0.
int Compare(const QString &a, const QString &b);

} // namespace VersionText
