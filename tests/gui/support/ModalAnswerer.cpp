#include "gui/support/ModalAnswerer.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDialog>
#include <QPointer>

ModalAnswerer::ModalAnswerer(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer.start();
}

ModalAnswerer::~ModalAnswerer() = default;

void ModalAnswerer::answer(QMessageBox::StandardButton button)
{
    m_queue.append([button](QWidget *widget) {
        if (auto *box = qobject_cast<QMessageBox *>(widget)) {
            if (QAbstractButton *b = box->button(button)) {
                b->click();
                return;
            }
        }
        if (auto *dialog = qobject_cast<QDialog *>(widget))
            dialog->reject();
        else
            widget->close();
    });
}

void ModalAnswerer::answerWith(std::function<void(QWidget *)> handler)
{
    m_queue.append(std::move(handler));
}

void ModalAnswerer::choosePath(const QString &path)
{
    m_queue.append([path](QWidget *widget) {
        auto *dialog = qobject_cast<QFileDialog *>(widget);
        if (!dialog) {
            widget->close();
            return;
        }
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
    });
}

void ModalAnswerer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    Seen seen;
    seen.title = modal->windowTitle();
    seen.hasParent = modal->parentWidget() != nullptr;
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        seen.text = box->text();
        seen.informativeText = box->informativeText();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        if (box->defaultButton())
            seen.defaultButton = box->standardButton(box->defaultButton());
    }
    if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
        seen.fileDialog = true;
        seen.fileMode = dialog->fileMode();
        seen.fileOptions = dialog->options();
        seen.directory = dialog->directory().absolutePath();
    }
    m_seen.append(seen);
    QPointer<QWidget> guard(modal);
    if (!m_queue.isEmpty()) {
        auto handler = m_queue.takeFirst();
        handler(modal);
    } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}
