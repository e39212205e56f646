/*
 * Tests the widget against a fixed series of types; the first that matches decides which text is
 * returned.
 */
#include "gui/support/ShownText.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTextDocumentFragment>
#include <QTextEdit>

QString shownText(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        const QString text = label->text();
        // mightBeRichText guesses from markup: "<b>Hi</b>" gives "Hi", plain text is returned
        // unchanged.
        return Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
    }
    if (auto *button = qobject_cast<QPushButton *>(widget))
        return button->text();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    if (auto *edit = qobject_cast<QTextEdit *>(widget))
        return edit->toPlainText();
    if (auto *list = qobject_cast<QComboBox *>(widget)) {
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items.append(list->itemText(i));
        // Items "A" and "B" give "A|B"; an empty combo box gives an empty string.
        return items.join(QLatin1Char('|'));
    }
    return QString();
}
