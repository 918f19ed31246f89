// Draws the cursors and colour icons of "brevolta-DF.rsrc" and writes the .qrc that rcc packs.
//   gen-rsrc WORK_FOLDER RCC OUTPUT.rsrc
// Cursors carry their hot spot as the PNG texts "hotX" and "hotY".
//   128  preview: a small speaker (option-click over a track previews it)
//   354  open hand (over a deck's track: drag to move it on the beat grid)
//   355  closed hand (while dragging)
// Icons (the grab handles of the overview strips' position marker, centred on x = 3.5 so that
// the marker's pixel column 3 runs through their middle):
//   133  top handle, pointing down at the strip (drawn at the view's top edge)
//   134  bottom handle, pointing up (drawn from 9 pixels above the bottom edge)

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <cstdio>

namespace {

QImage canvas(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}

void hand(QPainter& p, bool closed)
{
    QPainterPath path;
    if (closed) {
        path.addRoundedRect(QRectF(3.5, 6.5, 10, 8), 3, 3);
        for (int i = 0; i < 4; ++i) path.addRoundedRect(QRectF(3.5 + i * 2.5, 4.5, 2.5, 4), 1.2, 1.2);
    } else {
        path.addRoundedRect(QRectF(3.5, 7.5, 10, 7), 3, 3);
        for (int i = 0; i < 4; ++i) path.addRoundedRect(QRectF(3.5 + i * 2.5, 1.5 + (i == 0 || i == 3 ? 1.5 : 0), 2.3, 8), 1.1, 1.1);
        path.addRoundedRect(QRectF(0.5, 7.5, 4, 2.5), 1.2, 1.2);
    }
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::white);
    p.drawPath(path.simplified());
}

bool save(const QImage& img, const QString& path)
{
    if (!img.save(path, "PNG")) {
        std::fprintf(stderr, "gen-rsrc: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: gen-rsrc WORK_FOLDER RCC OUTPUT.rsrc\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QDir work(argv[1]);
    work.mkpath("cursors");
    work.mkpath("icons");

    QImage c128 = canvas(16, 16);
    {
        QPainter p(&c128);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(Qt::white);
        QPolygonF speaker({{1.5, 5.5}, {4.5, 5.5}, {8.5, 1.5}, {8.5, 14.5}, {4.5, 10.5}, {1.5, 10.5}});
        p.drawPolygon(speaker);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::black, 1.4));
        p.drawArc(QRectF(7, 4, 5, 8), -60 * 16, 120 * 16);
        p.drawArc(QRectF(7, 1.5, 8, 13), -60 * 16, 120 * 16);
    }
    c128.setText("hotX", "1");
    c128.setText("hotY", "8");
    QImage c354 = canvas(16, 16), c355 = canvas(16, 16);
    {
        QPainter p(&c354);
        p.setRenderHint(QPainter::Antialiasing);
        hand(p, false);
    }
    {
        QPainter p(&c355);
        p.setRenderHint(QPainter::Antialiasing);
        hand(p, true);
    }
    for (QImage* c : {&c354, &c355}) {
        c->setText("hotX", "8");
        c->setText("hotY", "8");
    }
    auto handle = [](const QPolygonF& shape) {
        QImage img = canvas(16, 16);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(11, 52, 130), 1));
        p.setBrush(QColor(17, 85, 204));
        p.drawPolygon(shape);
        return img;
    };
    QImage i133 = handle(QPolygonF({{0.5, 0.5}, {6.5, 0.5}, {6.5, 5.5}, {3.5, 9.5}, {0.5, 5.5}}));
    QImage i134 = handle(QPolygonF({{3.5, 0.5}, {6.5, 4.0}, {6.5, 8.5}, {0.5, 8.5}, {0.5, 4.0}}));

    bool ok = save(c128, work.filePath("cursors/128.png")) && save(c354, work.filePath("cursors/354.png")) &&
              save(c355, work.filePath("cursors/355.png")) && save(i133, work.filePath("icons/133.png")) &&
              save(i134, work.filePath("icons/134.png"));
    if (!ok) return 1;
    QFile qrc(work.filePath("brevolta-DF.qrc"));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    qrc.write("<!DOCTYPE RCC><RCC version=\"1.0\"><qresource prefix=\"/\">\n"
              "<file>cursors/128.png</file><file>cursors/354.png</file><file>cursors/355.png</file>\n"
              "<file>icons/133.png</file><file>icons/134.png</file>\n"
              "</qresource></RCC>\n");
    qrc.close();
    // Packed by rcc as a binary resource (registered at start-up).
    int rc = QProcess::execute(argv[2], {"--binary", "-o", argv[3], work.filePath("brevolta-DF.qrc")});
    if (rc != 0) std::fprintf(stderr, "gen-rsrc: rcc failed (%d)\n", rc);
    return rc == 0 ? 0 : 1;
}
