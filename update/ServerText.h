#pragma once

#include <QString>

// Text that comes from the update server, the package or its entry names.
// Such text could otherwise draw a box taller than the screen, or lines of
// its own that pass for the program's.
namespace ServerText {

// The most of such text a window shows.
constexpr int MaxShown = 200;

// The text as one short line: each run of control characters (line ends,
// tabs and the like) becomes one blank, and text longer than MaxShown is cut
// to end with "..." within that length.
QString OneLine(const QString &text);

// The most of a sentence of the program's own that carries such text: room
// for the program's words and paths beside it.
constexpr int MaxSentence = 2 * MaxShown;

// Such a sentence as one line in the same way; one longer than MaxSentence
// loses its middle rather than its end, which says what went wrong.
QString OneLineSentence(const QString &sentence);

} // namespace ServerText
