#include "gui/support/WindowFit.h"

#include "gui/support/ShownText.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFragment>

#include <climits>

namespace WindowFit {

namespace {

// A widget that stands apart from its window's edge by less than this looks
// cut off there: its border meets the window's.
constexpr int EdgeClearance = 2;

// A picture's pixel at or below this alpha counts as clear.
constexpr int ClearAlpha = 8;

// Ink is what differs from the background by more than this in a channel.
constexpr int InkContrast = 48;

QString nameOf(const QWidget *widget)
{
    QString name = widget->objectName();
    if (name.isEmpty())
        name = QString::fromLatin1(widget->metaObject()->className());
    return name;
}

// The path of the widget below its window, for the messages.
QString pathOf(const QWidget *widget)
{
    QStringList parts;
    for (const QWidget *w = widget; w && !w->isWindow(); w = w->parentWidget())
        parts.prepend(nameOf(w));
    return parts.join(QLatin1Char('/'));
}

bool isRich(const QLabel *label)
{
    return label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
}

// The pixel size of the smallest font that any visible character of the
// label is drawn in: rich text takes its sizes from its spans, falling back
// on the label's own font as the label's document does.
int smallestTextPixels(const QLabel *label)
{
    QTextDocument document;
    document.setDefaultFont(label->font());
    if (isRich(label))
        document.setHtml(label->text());
    else
        document.setPlainText(label->text());
    int smallest = INT_MAX;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.text().trimmed().isEmpty())
                continue;
            const QFont font = fragment.charFormat().font().resolve(document.defaultFont());
            smallest = qMin(smallest, QFontInfo(font).pixelSize());
        }
    }
    return smallest;
}

// The height that the label's text needs at the label's width. Empty
// paragraphs after the last words, which designer texts often end with, show
// nothing when cut off.
int neededHeight(const QLabel *label)
{
    const int full = label->heightForWidth(label->width());
    if (!isRich(label))
        return full;
    QTextDocument document;
    document.setDefaultFont(label->font());
    document.setDocumentMargin(0);
    document.setHtml(label->text());
    document.setTextWidth(label->contentsRect().width() - 2 * label->margin());
    const qreal whole = document.size().height();
    QTextCursor cursor(&document);
    cursor.movePosition(QTextCursor::End);
    while (document.blockCount() > 1 && document.lastBlock().text().trimmed().isEmpty()) {
        cursor.movePosition(QTextCursor::PreviousBlock, QTextCursor::KeepAnchor);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.movePosition(QTextCursor::End);
    }
    return full - qRound(whole - document.size().height());
}

bool showsPicture(const QLabel *label)
{
    return !label->pixmap().isNull();
}

// Where the label draws its picture, in its own coordinates, as QLabel does.
QRect pictureRect(const QLabel *label)
{
    const QRect contents = label->contentsRect();
    if (label->hasScaledContents())
        return contents;
    const QSize size = label->pixmap().deviceIndependentSize().toSize();
    const Qt::Alignment alignment = QStyle::visualAlignment(label->layoutDirection(), label->alignment());
    return QStyle::alignedRect(label->layoutDirection(), alignment, size, contents) & label->rect();
}

// Where the label draws its text, in its own coordinates: the box of its
// lines, placed by its alignment.
QRect textRect(const QLabel *label)
{
    const QRect contents =
        label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    const QSize chrome = label->size() - contents.size();
    QSize text;
    if (label->wordWrap())
        text = QSize(contents.width(), neededHeight(label) - chrome.height());
    else
        text = label->sizeHint() - chrome;
    const Qt::Alignment alignment = QStyle::visualAlignment(label->layoutDirection(), label->alignment());
    return QStyle::alignedRect(label->layoutDirection(), alignment, text, contents) & label->rect();
}

bool hasBorder(const QWidget *widget)
{
    if (auto *button = qobject_cast<const QPushButton *>(widget))
        return !button->isFlat();
    if (auto *edit = qobject_cast<const QLineEdit *>(widget))
        return edit->hasFrame();
    if (auto *list = qobject_cast<const QComboBox *>(widget))
        return list->hasFrame();
    if (qobject_cast<const QProgressBar *>(widget))
        return true;
    if (auto *frame = qobject_cast<const QFrame *>(widget))
        return frame->frameShape() != QFrame::NoFrame;
    return false;
}

// Widgets whose children are parts of the form, laid out by it; the
// children of the others (a list's field, a text box's scroll bars) are
// their own business.
bool isContainer(const QWidget *widget)
{
    const QByteArray type = widget->metaObject()->className();
    return type == "QWidget" || type == "QFrame" || type == "QGroupBox" || type == "QDialogButtonBox";
}

struct Drawn
{
    QWidget *widget = nullptr;
    // Where it draws, in its parent's coordinates.
    QRect rect;
    // Set for a label that draws nothing but its picture.
    const QLabel *picture = nullptr;
};

Drawn drawnPart(QWidget *widget)
{
    Drawn drawn;
    drawn.widget = widget;
    auto *label = qobject_cast<QLabel *>(widget);
    if (!label || label->autoFillBackground() || label->frameShape() != QFrame::NoFrame) {
        drawn.rect = widget->geometry();
        return drawn;
    }
    QRect own;
    if (showsPicture(label))
        own = pictureRect(label);
    if (!label->text().isEmpty())
        own |= textRect(label);
    else if (showsPicture(label))
        drawn.picture = label;
    drawn.rect = own.translated(label->pos());
    return drawn;
}

// Whether the picture label draws any pixel that is not clear inside `area`
// (in its parent's coordinates).
bool opaqueIn(const QLabel *label, const QRect &area)
{
    const QRect picture = pictureRect(label);
    const QRect inside = area.translated(-label->pos()) & picture;
    if (inside.isEmpty())
        return false;
    const QImage image = label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    const QSize drawnSize = label->hasScaledContents() ? picture.size() : image.size();
    const qreal sx = qreal(image.width()) / drawnSize.width();
    const qreal sy = qreal(image.height()) / drawnSize.height();
    // An unscaled picture larger than its label is cut at its aligned place.
    const QPoint origin = label->hasScaledContents()
        ? picture.topLeft()
        : QStyle::alignedRect(label->layoutDirection(),
                              QStyle::visualAlignment(label->layoutDirection(), label->alignment()), image.size(),
                              label->contentsRect())
              .topLeft();
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const int px = qBound(0, int((x - origin.x()) * sx), image.width() - 1);
            const int py = qBound(0, int((y - origin.y()) * sy), image.height() - 1);
            if (qAlpha(image.pixel(px, py)) > ClearAlpha)
                return true;
        }
    }
    return false;
}

QString describe(const QRect &r)
{
    return QStringLiteral("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

void textProblems(QWidget *widget, QStringList &problems)
{
    QString problem;
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        if (!label->text().isEmpty())
            problem = labelProblem(label);
    } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
        if (!button->text().isEmpty())
            problem = buttonProblem(button);
    } else if (auto *list = qobject_cast<QComboBox *>(widget)) {
        for (int i = 0; i < list->count() && problem.isEmpty(); ++i)
            problem = listEntryProblem(list, i);
    }
    if (problem.isEmpty())
        problem = glyphProblem(widget);
    if (!problem.isEmpty())
        problems.append(pathOf(widget) + QStringLiteral(": ") + problem);
}

void checkChildren(QWidget *window, QWidget *parent, QStringList &problems)
{
    const QRect inParent = parent->rect();
    // A parent with a border of its own has edges a child must keep off.
    const bool bordered = parent == window || hasBorder(parent);
    QList<Drawn> drawn;
    for (QWidget *child : parent->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isWindow() || !child->isVisibleTo(window))
            continue;
        textProblems(child, problems);
        if (isContainer(child))
            checkChildren(window, child, problems);
        const Drawn part = drawnPart(child);
        if (part.rect.isEmpty())
            continue;
        const QRegion outside = QRegion(part.rect).subtracted(inParent);
        if (!outside.isEmpty()) {
            bool shows = !part.picture;
            for (const QRect &r : outside) {
                if (part.picture && opaqueIn(part.picture, r))
                    shows = true;
            }
            if (shows)
                problems.append(pathOf(child)
                                + QStringLiteral(" draws at %1, beyond its parent %2")
                                      .arg(describe(part.rect), describe(inParent)));
        }
        if (bordered && hasBorder(child)
            && !inParent.adjusted(EdgeClearance, EdgeClearance, -EdgeClearance, -EdgeClearance)
                    .contains(child->geometry()))
            problems.append(pathOf(child)
                            + QStringLiteral(" at %1 has its border against the edge of %2")
                                  .arg(describe(child->geometry()), nameOf(parent)));
        drawn.append(part);
    }
    for (qsizetype i = 0; i < drawn.size(); ++i) {
        for (qsizetype j = i + 1; j < drawn.size(); ++j) {
            const QRect common = drawn[i].rect & drawn[j].rect;
            if (common.isEmpty())
                continue;
            if ((drawn[i].picture && !opaqueIn(drawn[i].picture, common))
                || (drawn[j].picture && !opaqueIn(drawn[j].picture, common)))
                continue;
            problems.append(pathOf(drawn[i].widget) + QStringLiteral(" at %1 and ").arg(describe(drawn[i].rect))
                            + pathOf(drawn[j].widget)
                            + QStringLiteral(" at %1 are drawn over each other").arg(describe(drawn[j].rect)));
        }
    }
}

} // namespace

QString labelProblem(const QLabel *label)
{
    // A text too small to read does not fit either, however well its box
    // holds it.
    const int pixels = smallestTextPixels(label);
    if (pixels < MinimumTextPixels)
        return QStringLiteral("drawn %1 pixels high, needs %2").arg(pixels).arg(MinimumTextPixels);
    if (label->wordWrap()) {
        const int needed = neededHeight(label);
        if (needed > label->height())
            return QStringLiteral("needs %1 pixels of height, has %2").arg(needed).arg(label->height());
        return QString();
    }
    const QSize needed = label->sizeHint();
    if (needed.width() > label->width())
        return QStringLiteral("needs %1 pixels of width, has %2").arg(needed.width()).arg(label->width());
    // The line box includes the descent below the lowest letters; one pixel
    // of it may fall outside without cutting a glyph.
    if (needed.height() > label->height() + 1)
        return QStringLiteral("needs %1 pixels of height, has %2").arg(needed.height()).arg(label->height());
    return QString();
}

QString buttonProblem(const QPushButton *button)
{
    const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
    const int room = button->width() - 2 * frame;
    const int needed = button->fontMetrics().horizontalAdvance(button->text());
    if (needed > room)
        return QStringLiteral("needs %1 pixels, has %2").arg(needed).arg(room);
    return QString();
}

QString listEntryProblem(const QComboBox *list, int entry)
{
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.editable = false;
    const QRect field = list->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list);
    const int needed = list->fontMetrics().horizontalAdvance(list->itemText(entry));
    if (needed > field.width())
        return QStringLiteral("entry \"%1\" needs %2 pixels, has %3")
            .arg(list->itemText(entry))
            .arg(needed)
            .arg(field.width());
    return QString();
}

QString glyphProblem(const QWidget *widget)
{
    const QString text = shownText(const_cast<QWidget *>(widget));
    const QFontMetrics metrics(widget->font());
    // A label or a text box breaks its lines where its text does; elsewhere
    // a line break has no glyph.
    const bool breaksLines =
        qobject_cast<const QLabel *>(widget) != nullptr || qobject_cast<const QTextEdit *>(widget) != nullptr;
    for (const char32_t c : text.toUcs4()) {
        if (breaksLines && (c == U'\n' || c == U'\t'))
            continue;
        if (!QChar::isPrint(c) || !metrics.inFontUcs4(c))
            return QStringLiteral("U+%1 has no glyph").arg(quint32(c), 4, 16, QLatin1Char('0'));
    }
    return QString();
}

QString titleProblem(const QString &title)
{
    const QFontMetrics metrics { QFont() };
    for (const char32_t c : title.toUcs4()) {
        if (!QChar::isPrint(c) || !metrics.inFontUcs4(c))
            return QStringLiteral("the title \"%1\" holds U+%2, which a title bar cannot draw")
                .arg(title)
                .arg(quint32(c), 4, 16, QLatin1Char('0'));
    }
    return QString();
}

QStringList layoutProblems(QWidget *window)
{
    QStringList problems;
    checkChildren(window, window, problems);
    return problems;
}

QRect inkBounds(const QImage &image, const QRect &area)
{
    const QRect inside = area & image.rect();
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) & RGB_MASK];
    }
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    QRect ink;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAbs(qRed(p) - qRed(background)) > InkContrast || qAbs(qGreen(p) - qGreen(background)) > InkContrast
                || qAbs(qBlue(p) - qBlue(background)) > InkContrast)
                ink |= QRect(x, y, 1, 1);
        }
    }
    return ink;
}

} // namespace WindowFit
