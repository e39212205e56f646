// Draws the program's compiled-in images and the PDF copy of the agreement.
// Run by hand when the artwork or the agreement text changes; the results are
// committed under resources/.
//
//   draw-images IMAGES-FOLDER EULA-TXT EULA-PDF

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QRadialGradient>
#include <QTextDocument>
#include <QTextStream>

#include <cstdio>

namespace {

const QColor Navy(22, 58, 110);
const QColor Sky(64, 140, 214);
const QColor Paper(250, 251, 253);
const QColor Fold(205, 218, 235);
const QColor Green(46, 160, 80);
const QColor Red(204, 62, 52);

QImage blank(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// A closed envelope with its flap, inside rect.
void drawEnvelope(QPainter &p, const QRectF &rect, const QColor &body, const QColor &edge)
{
    const qreal pen = qMax<qreal>(1.0, rect.width() / 40.0);
    p.setPen(QPen(edge, pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(body);
    p.drawRoundedRect(rect, rect.width() / 24.0, rect.width() / 24.0);
    QPainterPath flap;
    flap.moveTo(rect.topLeft() + QPointF(pen, pen));
    flap.lineTo(rect.center().x(), rect.top() + rect.height() * 0.58);
    flap.lineTo(rect.topRight() + QPointF(-pen, pen));
    p.setBrush(Fold);
    p.drawPath(flap);
    p.setBrush(Qt::NoBrush);
    p.drawLine(rect.bottomLeft() + QPointF(pen, -pen),
               QPointF(rect.left() + rect.width() * 0.38, rect.top() + rect.height() * 0.48));
    p.drawLine(rect.bottomRight() + QPointF(-pen, -pen),
               QPointF(rect.right() - rect.width() * 0.38, rect.top() + rect.height() * 0.48));
}

// A wide arrow pointing right, filling rect.
void drawArrow(QPainter &p, const QRectF &rect, const QColor &colour)
{
    QPainterPath arrow;
    const qreal shaft = rect.height() * 0.22;
    const qreal head = rect.width() * 0.38;
    arrow.moveTo(rect.left(), rect.center().y() - shaft);
    arrow.lineTo(rect.right() - head, rect.center().y() - shaft);
    arrow.lineTo(rect.right() - head, rect.top());
    arrow.lineTo(rect.right(), rect.center().y());
    arrow.lineTo(rect.right() - head, rect.bottom());
    arrow.lineTo(rect.right() - head, rect.center().y() + shaft);
    arrow.lineTo(rect.left(), rect.center().y() + shaft);
    arrow.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPath(arrow);
}

// A round button face with a soft highlight.
void drawDisc(QPainter &p, const QRectF &rect, const QColor &colour)
{
    QRadialGradient shade(rect.center() - QPointF(rect.width() / 5, rect.height() / 5), rect.width() * 0.75);
    shade.setColorAt(0, colour.lighter(135));
    shade.setColorAt(1, colour.darker(115));
    p.setPen(QPen(colour.darker(140), qMax<qreal>(1.0, rect.width() / 28.0)));
    p.setBrush(shade);
    p.drawEllipse(rect);
}

QImage drawStart()
{
    QImage image = blank(32, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    drawDisc(p, QRectF(1.5, 1.5, 29, 29), Green);
    QPainterPath play;
    play.moveTo(12.5, 9);
    play.lineTo(23.5, 16);
    play.lineTo(12.5, 23);
    play.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(play);
    return image;
}

QImage drawCancel()
{
    QImage image = blank(32, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    drawDisc(p, QRectF(1.5, 1.5, 29, 29), Red);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(10.5, 10.5, 11, 11), 1.5, 1.5);
    return image;
}

QImage drawHelp()
{
    QImage image = blank(28, 28);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    drawDisc(p, QRectF(1.5, 1.5, 25, 25), Sky);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(18);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, 28, 28), Qt::AlignCenter, QStringLiteral("?"));
    return image;
}

QImage drawAbout()
{
    QImage image = blank(128, 128);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient back(0, 0, 0, 128);
    back.setColorAt(0, Sky);
    back.setColorAt(1, Navy);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(QRectF(4, 4, 120, 120), 26, 26);
    drawEnvelope(p, QRectF(20, 34, 72, 50), Paper, Navy);
    drawArrow(p, QRectF(70, 70, 42, 34), QColor(255, 196, 64));
    return image;
}

QImage drawMain()
{
    QImage image = blank(500, 270);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient back(0, 0, 500, 270);
    back.setColorAt(0, Sky);
    back.setColorAt(1, Navy);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRect(image.rect());
    drawEnvelope(p, QRectF(40, 60, 120, 84), Paper, Navy);
    drawArrow(p, QRectF(180, 82, 70, 40), QColor(255, 196, 64));
    drawEnvelope(p, QRectF(270, 60, 120, 84), Paper, Navy);
    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(44);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(40, 160, 440, 56), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Mailvane"));
    QFont line(QStringLiteral("DejaVu Sans"));
    line.setPixelSize(17);
    p.setFont(line);
    p.setPen(QColor(225, 236, 250));
    p.drawText(QRectF(42, 214, 440, 26), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Moves your mail from one mail client to another"));
    return image;
}

QImage drawBrowse()
{
    // The window shows this picture behind its upper half only; the lower
    // half stays clear for the choices laid over it.
    QImage image = blank(449, 449);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    drawEnvelope(p, QRectF(34, 50, 130, 92), Paper, Navy);
    drawArrow(p, QRectF(180, 74, 90, 46), Sky);
    drawEnvelope(p, QRectF(286, 50, 130, 92), Paper, Navy);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(15);
    p.setFont(font);
    p.setPen(Navy);
    p.drawText(QRectF(14, 150, 170, 24), Qt::AlignCenter, QStringLiteral("Source mailbox"));
    p.drawText(QRectF(266, 150, 170, 24), Qt::AlignCenter, QStringLiteral("Import folder"));
    return image;
}

QImage drawSoftwareUpdate()
{
    // The update dialogs lay their texts and progress over this picture from
    // x = 150 on, and the download dialog even stacks it above them, so only
    // a strip on the left is painted and the rest stays transparent. The
    // dialogs are a little lower than the picture: the strip ends above the
    // rows they cut off.
    QImage image = blank(493, 368);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient back(0, 0, 0, 368);
    back.setColorAt(0, QColor(236, 242, 250));
    back.setColorAt(1, QColor(206, 220, 238));
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(QRectF(0, 0, 140, 362), 14, 14);
    // An open box with a downward arrow: a newer version arriving.
    p.translate(70, 170);
    p.scale(0.5, 0.5);
    p.translate(-246, -180);
    p.setPen(QPen(Navy, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Paper);
    p.drawRect(QRectF(156, 190, 180, 120));
    p.drawLine(QPointF(156, 190), QPointF(126, 160));
    p.drawLine(QPointF(336, 190), QPointF(366, 160));
    QPainterPath arrow;
    arrow.moveTo(226, 50);
    arrow.lineTo(266, 50);
    arrow.lineTo(266, 150);
    arrow.lineTo(296, 150);
    arrow.lineTo(246, 210);
    arrow.lineTo(196, 150);
    arrow.lineTo(226, 150);
    arrow.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Green);
    p.drawPath(arrow);
    drawEnvelope(p, QRectF(206, 230, 80, 56), Paper, Navy);
    return image;
}

bool save(const QImage &image, const QString &path)
{
    if (image.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

bool writeEulaPdf(const QString &textPath, const QString &pdfPath)
{
    QFile text(textPath);
    if (!text.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(textPath), qPrintable(text.errorString()));
        return false;
    }
    QPdfWriter writer(pdfPath);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(25, 25, 25, 25), QPageLayout::Millimeter);
    writer.setTitle(QStringLiteral("Mailvane License Agreement"));
    writer.setCreator(QStringLiteral("Mailvane"));

    // Laid out on the writer itself, so that a point of the font is a point
    // on the page; laid out for the screen and printed, the text shrinks by
    // the ratio of the two resolutions.
    QTextDocument document;
    document.documentLayout()->setPaintDevice(&writer);
    document.setDocumentMargin(0);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(10.5);
    document.setDefaultFont(font);
    document.setPlainText(QTextStream(&text).readAll());
    const QSizeF page = writer.pageLayout().paintRectPixels(writer.resolution()).size();
    // With a page height set, the layout moves a line that would cross a
    // page's end to the next page.
    document.setPageSize(page);

    QPainter painter(&writer);
    for (int i = 0; i < document.pageCount(); ++i) {
        if (i > 0)
            writer.newPage();
        // The first line of a page starts where the page before it ends; a
        // device pixel less keeps it off that page.
        const QRectF shown(0, i * page.height(), page.width(), page.height() - 1);
        painter.save();
        painter.translate(0, -shown.top());
        document.drawContents(&painter, shown);
        painter.restore();
    }
    return painter.end();
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: draw-images IMAGES-FOLDER EULA-TXT EULA-PDF\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
    bool ok = save(drawAbout(), folder + QStringLiteral("img_About.png"));
    ok = save(drawMain(), folder + QStringLiteral("img_Main.png")) && ok;
    ok = save(drawBrowse(), folder + QStringLiteral("img_browseImage.png")) && ok;
    ok = save(drawStart(), folder + QStringLiteral("img_Start.png")) && ok;
    ok = save(drawCancel(), folder + QStringLiteral("img_Cancel.png")) && ok;
    ok = save(drawHelp(), folder + QStringLiteral("img_Help.png")) && ok;
    ok = save(drawSoftwareUpdate(), folder + QStringLiteral("img_SoftwareUpdate.png")) && ok;
    ok = writeEulaPdf(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])) && ok;
    return ok ? 0 : 1;
}
