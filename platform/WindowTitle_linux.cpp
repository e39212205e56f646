#include "platform/WindowTitle.h"

#include <QRegularExpression>

namespace Platform {

QString shownWindowTitle(const QString &title)
{
    // X window managers draw every character of _NET_WM_NAME on one line,
    // a line break as the box of a glyph the font lacks.
    static const QRegularExpression trailingBreaks(QStringLiteral("[\\r\\n]+$"));
    static const QRegularExpression breaks(QStringLiteral("\\r\\n|[\\r\\n]"));
    QString shown = title;
    shown.remove(trailingBreaks);
    shown.replace(breaks, QStringLiteral(" "));
    return shown;
}

} // namespace Platform
