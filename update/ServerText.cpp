/*
 * Flattens text from the server into one bounded line. collapsed turns each run of control,
 * format, line-separator or paragraph-separator characters into one blank. OneLine then cuts the
 * end and OneLineSentence the middle, never splitting a surrogate pair.
 */
#include "update/ServerText.h"

namespace ServerText {

namespace {

const QLatin1String Ellipsis("...");

bool breaksTheLine(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString collapsed(const QString &text)
{
    QString line;
    line.reserve(text.size());
    bool inRun = false;
    for (const QChar c : text) {
        const bool breaks = breaksTheLine(c);
        if (!breaks)
            line += c;
        else if (!inRun)
            line += QLatin1Char(' ');
        // inRun records whether the last character broke the line, so "a\r\n\tb" becomes "a b".
        inRun = breaks;
    }
    return line;
}

// Where to cut so that a character outside the basic plane, two in the
// text, is never split.
qsizetype headLength(const QString &line, qsizetype length)
{
    return line.at(length).isLowSurrogate() ? length - 1 : length;
}

} // namespace

QString OneLine(const QString &text)
{
    const QString line = collapsed(text);
    if (line.size() <= MaxShown)
        return line;
    return line.left(headLength(line, MaxShown - Ellipsis.size())) + Ellipsis;
}

QString OneLineSentence(const QString &sentence)
{
    const QString line = collapsed(sentence);
    if (line.size() <= MaxSentence)
        return line;
    const QString middle = QLatin1Char(' ') + Ellipsis + QLatin1Char(' ');
    // With MaxSentence 400, the tail keeps 100 characters and the head 400 - 100 - 5 = 295, giving
    // 400 in all.
    const qsizetype tail = MaxSentence / 4;
    const qsizetype head = headLength(line, MaxSentence - tail - middle.size());
    qsizetype from = line.size() - tail;
    if (line.at(from).isLowSurrogate())
        ++from;
    return line.left(head) + middle + line.mid(from);
}

} // namespace ServerText
