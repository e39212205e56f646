/*
 * Turns the backup's UTC time text into a mail date text in local time, and splits such a text
 * back into its fields. ConvertOlmDate cuts the text at "T", "-" and ":" with splitField, reads
 * each field with plainNumber or leadingNumber, checks it with QDate and QTime, then formats it
 * through the C library's local time. SplitOlmDate depends on the fixed layout that snprintf
 * writes.
 */
#include "olm/OlmDate.h"

#include <QByteArrayView>
#include <QDate>
#include <QTime>

#include <cstdio>
#include <ctime>

namespace {

// A field that is not a whole number, an empty one included, counts as 0, which makes a year,
// month or day invalid.
int plainNumber(QByteArrayView text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? value : 0;
}

// "12Z" and "12.5" are 12 seconds.
int leadingNumber(QByteArrayView text)
{
    qsizetype digits = 0;
    // At most nine digits are read, so the value always fits an int.
    while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    return plainNumber(text.first(digits));
}

// Field index of text split at every separator; empty when there is none.
QByteArrayView splitField(QByteArrayView text, char separator, int index)
{
    // Example: splitField("2010-01-05", '-', 2) passes two separators, so start is 8; with no
    // later "-", it returns "05".
    qsizetype start = 0;
    for (; index > 0; --index) {
        const qsizetype next = text.indexOf(separator, start);
        if (next < 0)
            return QByteArrayView();
        start = next + 1;
    }
    const qsizetype end = text.indexOf(separator, start);
    return text.sliced(start, (end < 0 ? text.size() : end) - start);
}

} // namespace

QByteArray ConvertOlmDate(const QByteArray &timeText)
{
    const QByteArrayView day = splitField(timeText, 'T', 0);
    const QByteArrayView time = splitField(timeText, 'T', 1);
    const QDate date(plainNumber(splitField(day, '-', 0)), plainNumber(splitField(day, '-', 1)),
                     plainNumber(splitField(day, '-', 2)));
    const QTime clock(plainNumber(splitField(time, ':', 0)), plainNumber(splitField(time, ':', 1)),
                      leadingNumber(splitField(time, ':', 2)));
    if (!date.isValid() || !clock.isValid())
        return QByteArray();

    // The backup's times are UTC.
    const qint64 seconds = QDate(1970, 1, 1).daysTo(date) * 86400 + QTime(0, 0).secsTo(clock);
    const std::time_t instant = std::time_t(seconds);
    struct tm local;
    // The comparison catches a time_t too narrow for the seconds, and localtime_r fails on a time
    // it cannot convert.
    if (qint64(instant) != seconds || !localtime_r(&instant, &local))
        return QByteArray();
    const int year = local.tm_year + 1900;
    // A four-digit year keeps the text at 31 characters, so the fields stay at their fixed
    // positions.
    if (year < 1 || year > 9999)
        return QByteArray();

    // Mail headers want English names whatever the user's locale, and
    // SplitOlmDate finds the fields at fixed positions.
    static const char *const WeekDays[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static const char *const Months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const long offset = local.tm_gmtoff;
    // Example: tm_gmtoff 3600 gives 60 minutes, written "+0100"; -16200 gives 270, written
    // "-0430".
    const long offsetMinutes = (offset < 0 ? -offset : offset) / 60;
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", WeekDays[local.tm_wday],
                  local.tm_mday, Months[local.tm_mon], year, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
    return QByteArray(text);
}

std::optional<OlmMailDate> SplitOlmDate(const QByteArray &dateText)
{
    // A shorter non-empty text gives short or empty fields, since mid clips to the text.
    if (dateText.isEmpty())
        return std::nullopt;
    // The positions of the fields in the text ConvertOlmDate makes.
    return OlmMailDate { dateText.mid(0, 3),  dateText.mid(5, 2),  dateText.mid(8, 3),
                         dateText.mid(12, 4), dateText.mid(17, 8), dateText.mid(26, 5) };
}
