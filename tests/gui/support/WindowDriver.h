#pragma once

#include <QString>

class ModalAnswerer;
class QConverterMainWindow;

// Drives the main window as the user does: through its lists, its buttons
// and the dialogs they open.
namespace WindowDriver {

// Resets the conversion state and the last source index as at program start.
void resetWindowState();

// Picks a source format; the lists' own signals fill the target list.
void pickFormat(QConverterMainWindow &window, int format);

// Picks format and target, then chooses path in the source dialog.
void chooseSource(QConverterMainWindow &window, ModalAnswerer &answerer, int format, const QString &path);

// Chooses path in the output-folder dialog.
void chooseOutput(QConverterMainWindow &window, ModalAnswerer &answerer, const QString &path);

// Selects a target client by its text; false when the list lacks it.
bool pickTarget(QConverterMainWindow &window, const QString &target);

// The busy look: progress and Stop shown, Start hidden, inputs disabled.
bool looksBusy(const QConverterMainWindow &window);
// The idle look: progress and Stop hidden, Start shown, inputs enabled.
bool looksIdle(const QConverterMainWindow &window);

} // namespace WindowDriver
