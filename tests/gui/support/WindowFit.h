#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

// Whether what a window shows fits it: the forms place every widget at a
// fixed position, laid out for the Mac's fonts, so a text too long for its
// box, a widget beyond its parent's edge or one drawn over its neighbour is
// cut off or covered without any sign. Each check returns the problems it
// found, as sentences naming the widget; an empty list when all is well.
namespace WindowFit {

// Below this height in pixels a letter is no longer made out; a text drawn
// in a one-point font is a dot.
constexpr int MinimumTextPixels = 6;

// The text of a label: too small to read, wider or higher than its box.
QString labelProblem(const QLabel *label);
// The text of a button, inside its frame.
QString buttonProblem(const QPushButton *button);
// One entry of a list, in the list's field.
QString listEntryProblem(const QComboBox *list, int entry);
// Characters of the widget's text that its font cannot draw, and so shows
// as an empty box.
QString glyphProblem(const QWidget *widget);
// A window title holds only characters that a title bar can draw.
QString titleProblem(const QString &title);

// Every shown widget of the window, at any depth, with its parents: what
// each draws lies inside its parent, not on what a sibling draws, and a
// widget with a border keeps off the window's edge; and every text fits its
// box and has its glyphs. A picture may lie under or beyond others only
// where it is transparent.
QStringList layoutProblems(QWidget *window);

// The box around the pixels of `area` that stand out from its most common
// colour (the background): where text or a picture was drawn. Empty when
// the area is plain.
QRect inkBounds(const QImage &image, const QRect &area);

} // namespace WindowFit
