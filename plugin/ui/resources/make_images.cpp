// Draws the plug-in's images: the pane's icon "Quorvantic" and the rule rows' "URL",
// "World", "BoringWorld" and "InvalidRule".  make_images OUTPUT_FOLDER

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Paints small pictures with Qt and writes each as a PNG into the folder named on the command
// line. main calls draw once per picture, and draw passes the side length to a paint callback as
// its scale, so most shapes are set as fractions of that length. The two globes share one routine
// and differ only in colour. A picture that cannot be written is reported and the rest are still
// tried; the exit status is then 1, or 2 for a wrong argument count.
bool draw(const QString& folder, const char* name, int size, const std::function<void(QPainter&, double)>& paint) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The painter has a block of its own so that it is destroyed, and has finished with the
        // image, before the image is saved.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p, size);
    }
    QString path = folder + "/" + name + ".png";
    if (!image.save(path)) {
        std::fprintf(stderr, "make_images: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// The inset of one pixel leaves room for the outline, which is centred on the ellipse's edge and
// is one pixel wide at size 16.
void globe(QPainter& p, double s, QColor sea, QColor lines) {
    QRectF r(1, 1, s - 2, s - 2);
    p.setPen(QPen(lines, s / 16));
    p.setBrush(sea);
    p.drawEllipse(r);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(s * 0.3, 1, s * 0.4, s - 2));
    p.drawLine(QPointF(1, s / 2), QPointF(s - 1, s / 2));
    p.drawLine(QPointF(s / 2, 1), QPointF(s / 2, s - 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_images OUTPUT_FOLDER\n");
        return 2;
    }
    QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    // The &= operator runs draw even when ok is already false, where && would skip the pictures
    // after a failure.
    ok &= draw(out, "Quorvantic", 64, [](QPainter& p, double s) {
        // A shield with a diagonal bar: content kept out.
        QPainterPath shield;
        shield.moveTo(s / 2, s * 0.06);
        shield.lineTo(s * 0.88, s * 0.2);
        shield.cubicTo(s * 0.88, s * 0.6, s * 0.7, s * 0.82, s / 2, s * 0.95);
        shield.cubicTo(s * 0.3, s * 0.82, s * 0.12, s * 0.6, s * 0.12, s * 0.2);
        shield.closeSubpath();
        QLinearGradient g(0, 0, 0, s);
        g.setColorAt(0, QColor(64, 140, 220));
        g.setColorAt(1, QColor(24, 72, 150));
        p.setPen(QPen(QColor(16, 40, 90), s / 24));
        p.setBrush(g);
        p.drawPath(shield);
        p.setPen(QPen(Qt::white, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.drawEllipse(QRectF(s * 0.3, s * 0.3, s * 0.4, s * 0.4));
        p.drawLine(QPointF(s * 0.36, s * 0.64), QPointF(s * 0.64, s * 0.36));
    });
    ok &= draw(out, "URL", 16, [](QPainter& p, double s) {
        // Two chain links.
        p.setPen(QPen(QColor(40, 90, 170), 2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.translate(s / 2, s / 2);
        // With the origin at the centre, the links span -7 to 1 and -1 to 7 and so overlap by two
        // units. These are fixed units that suit size 16 and do not scale with s.
        p.rotate(-45);
        p.drawRoundedRect(QRectF(-7, -2.5, 8, 5), 2.5, 2.5);
        p.drawRoundedRect(QRectF(-1, -2.5, 8, 5), 2.5, 2.5);
    });
    ok &= draw(out, "World", 16, [](QPainter& p, double s) { globe(p, s, QColor(110, 170, 235), QColor(30, 80, 150)); });
    ok &= draw(out, "BoringWorld", 16, [](QPainter& p, double s) { globe(p, s, QColor(200, 200, 200), QColor(110, 110, 110)); });
    ok &= draw(out, "InvalidRule", 16, [](QPainter& p, double s) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(205, 40, 40));
        p.drawEllipse(QRectF(1, 1, s - 2, s - 2));
        p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
        p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
    });
    return ok ? 0 : 1;
}
