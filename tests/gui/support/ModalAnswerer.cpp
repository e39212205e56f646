#include "gui/support/ModalAnswerer.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>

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
        // selectFile() leaves the name field alone once the field has the
        // focus, which a shown dialog takes as soon as its window becomes
        // active; whether that has happened depends on the speed of the run.
        // So the whole path goes into the field itself, and no row of the
        // listing stays selected, since the result prefers a selected row.
        // The field's signals are held back: its completion would select the
        // row and put the bare name back into the field.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        auto *listing = dialog->findChild<QAbstractItemView *>(QStringLiteral("listView"));
        if (!name || !listing || !listing->selectionModel()) {
            dialog->reject();
            return;
        }
        listing->selectionModel()->clear();
        {
            const QSignalBlocker quiet(name);
            name->setText(path);
        }
        static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
    });
}

void ModalAnswerer::passOver(QWidget *window)
{
    m_passedOver.append(window);
}

void ModalAnswerer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || m_passedOver.contains(modal))
        return;
    Seen seen;
    seen.title = modal->windowTitle();
    seen.hasParent = modal->parentWidget() != nullptr;
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        seen.text = box->text();
        seen.informativeText = box->informativeText();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.textFormat = box->textFormat();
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
