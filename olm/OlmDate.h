#pragma once

#include <QByteArray>

// The backup's time text (YYYY-MM-DDTHH:MM:SS, taken as UTC; a zone or
// fraction behind the seconds is ignored) as a 31-character mail date text
// such as "Tue, 05 Jan 2010 11:11:12 +0100", in local time with English
// names. Empty when the text names no valid date and time.
QByteArray ConvertOlmDate(const QByteArray &timeText);
