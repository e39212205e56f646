#pragma once

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

// Answers the modal boxes a test provokes: while a box's exec() runs, it
// finds the active modal widget, records its title and text, and presses the
// wanted button, the way Qt's own message-box tests do. A box that nobody
// answers would hang the run, so every box the answerer sees gets an answer
// (the queued one, or Escape).
class ModalAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Seen
    {
        QString title;
        QString text;
        QString informativeText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool hasParent = false;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        Qt::TextFormat textFormat = Qt::AutoText;
        // Set for a file dialog: what it was opened with.
        bool fileDialog = false;
        QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
        QFileDialog::Options fileOptions;
        QString directory;
    };

    explicit ModalAnswerer(QObject *parent = nullptr);
    ~ModalAnswerer() override;

    // Queues the button that the next message box is answered with.
    void answer(QMessageBox::StandardButton button);
    // Queues a handler for the next modal widget of any kind (a file dialog,
    // say); it must close the widget.
    void answerWith(std::function<void(QWidget *)> handler);
    // Queues the choice of path in the next file dialog. The path is
    // returned as the dialog's result even where the widget dialog would
    // open a folder instead, as the Mac's dialog returns a mailbox package.
    void choosePath(const QString &path);
    // Leaves the window alone while it is the topmost modal one, and answers
    // only the boxes it opens: for a modal window the test looks at itself.
    void passOver(QWidget *window);

    const QList<Seen> &seen() const { return m_seen; }
    int pending() const { return int(m_queue.size()); }
    void clear() { m_seen.clear(); }

private:
    void poll();

    QTimer m_timer;
    QList<std::function<void(QWidget *)>> m_queue;
    QList<Seen> m_seen;
    QList<QPointer<QWidget>> m_passedOver;
    QWidget *m_last = nullptr;
};
