#pragma once

#include <QByteArray>

// The backup's time text (YYYY-MM-DDTHH:MM:SS) as a 31-character mail date
// text such as "Tue, 05 Jan 2010 11:11:12 +0100", in local time.
QByteArray ConvertOlmDate(const QByteArray &timeText);
