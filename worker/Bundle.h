#pragma once

#include <QString>

// The bundle's Resources folder and the link settings inside it; set once by
// main before any window exists.
extern QString ResourcesPath;
extern QString LinkPlistPath;

// The program's own version.
extern const char *const ProgramVersion;

// The value of a key of the link settings, empty when the key or the file is
// missing. The file is read afresh at each call, so an edit of the built
// bundle's copy reaches the next use.
QString ReadLinkSetting(const QString &key);
