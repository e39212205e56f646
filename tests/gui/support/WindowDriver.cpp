/*
 * Helpers that drive the converter's main window through its own widgets and check what it shows.
 * Selecting list entries goes through the combo boxes themselves, so the window's own signal
 * handlers run as they would for a user. A dialog is answered by handing the path to a
 * ModalAnswerer before clicking the button that opens it. Busy and idle are each checked against
 * the whole set of widgets that should be shown, hidden, enabled or disabled.
 */
#include "gui/support/WindowDriver.h"

#include "app/QConverterMainWindow.h"
#include "gui/support/ModalAnswerer.h"
#include "support/ConversionStateReset.h"

namespace WindowDriver {

namespace {

// The six input widgets that looksBusy requires all disabled and looksIdle requires all enabled.
QList<const QWidget *> inputs(const QConverterMainWindow &w)
{
    return {
        w.SourceComBox, w.sourceLocation, w.SourceButton, w.DestinationComBox, w.DestinaionLocation, w.SaveButton
    };
}

} // namespace

void resetWindowState()
{
    TestSupport::resetConversionState();
    LastSourceIndex = 0;
}

void pickFormat(QConverterMainWindow &window, int format)
{
    window.SourceComBox->setCurrentIndex(format);
}

void chooseSource(QConverterMainWindow &window, ModalAnswerer &answerer, int format, const QString &path)
{
    pickFormat(window, format);
    // The path is handed over before the click, so the answerer already holds it when the dialog
    // opens.
    answerer.choosePath(path);
    window.SourceButton->click();
}

void chooseOutput(QConverterMainWindow &window, ModalAnswerer &answerer, const QString &path)
{
    answerer.choosePath(path);
    window.SaveButton->click();
}

bool pickTarget(QConverterMainWindow &window, const QString &target)
{
    // findText gives -1 when no entry matches; the current selection is then left as it was.
    const int index = window.DestinationComBox->findText(target);
    if (index < 0)
        return false;
    window.DestinationComBox->setCurrentIndex(index);
    return true;
}

bool looksBusy(const QConverterMainWindow &w)
{
    // Each mismatch returns false at once. The two checks are not opposites: a window halfway
    // between the states fails both.
    if (w.progressBar->isHidden() || w.stopButton->isHidden() || w.labelProgress->isHidden()
        || !w.StartButton->isHidden() || !w.StartLabel->isHidden())
        return false;
    for (const QWidget *input : inputs(w)) {
        if (input->isEnabled())
            return false;
    }
    return true;
}

bool looksIdle(const QConverterMainWindow &w)
{
    if (!w.progressBar->isHidden() || !w.stopButton->isHidden() || !w.labelProgress->isHidden()
        || w.StartButton->isHidden() || w.StartLabel->isHidden())
        return false;
    for (const QWidget *input : inputs(w)) {
        if (!input->isEnabled())
            return false;
    }
    return true;
}

} // namespace WindowDriver
