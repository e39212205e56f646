#pragma once

class QWidget;

// While a conversion runs, nothing may end the program: its output would be
// cut short. Shows the box that says so, above parent, and returns true;
// returns false at once when no conversion runs.
bool RefuseEndWhileConverting(QWidget *parent);
