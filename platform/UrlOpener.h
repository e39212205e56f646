#pragma once

#include <QString>

namespace Platform {

// Hands a URL text (a web address, a "mailto:" link or a "file://" path) to
// the desktop's default handler. A local path after "file://" is
// percent-encoded where a URL needs it. Returns false when no URL could be
// made or no handler took it; callers show nothing either way.
bool openUrlText(const QString &text);

} // namespace Platform
