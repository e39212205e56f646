#pragma once

#include <QString>

class QWidget;

// What a widget shows as text: rich text reduced to its words, list entries
// joined by "|"; empty for a widget that shows no text of its own.
QString shownText(QWidget *widget);
