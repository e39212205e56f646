#pragma once

#include <QByteArray>

#include <optional>

// The backup's time text (YYYY-MM-DDTHH:MM:SS, taken as UTC; a zone or
// fraction behind the seconds is ignored) as a 31-character mail date text
// such as "Tue, 05 Jan 2010 11:11:12 +0100", in local time with English
// names. Empty when the text names no valid date and time.
QByteArray ConvertOlmDate(const QByteArray &timeText);

// The parts of such a date text, each as it stands there.
struct OlmMailDate
{
    QByteArray weekday; // "Tue"
    QByteArray day;     // "05"
    QByteArray month;   // "Jan"
    QByteArray year;    // "2010"
    QByteArray time;    // "11:11:12"
    QByteArray zone;    // "+0100"
};

// The parts of a date text made by ConvertOlmDate; none for an empty text.
std::optional<OlmMailDate> SplitOlmDate(const QByteArray &dateText);
