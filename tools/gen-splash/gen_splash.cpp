// Draws Brevolta's splash picture: a dark stage with beat-grid waveforms and the product name.
//   gen-splash OUTPUT.png VERSION

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>

// Paints back to front on one 600 by 360 image, so each step covers the ones before it: the card,
// then the grid lines and two waveforms clipped to it, then the texts. The painter is ended before
// the image is saved. The exit code is 2 when arguments are missing and 1 when the picture cannot
// be written.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: gen-splash OUTPUT.png VERSION\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    const int W = 600, H = 360;
    QImage img(W, H, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath card;
    card.addRoundedRect(QRectF(0.5, 0.5, W - 1, H - 1), 18, 18);
    QLinearGradient bg(0, 0, 0, H);
    bg.setColorAt(0, QColor(24, 26, 38));
    bg.setColorAt(1, QColor(8, 9, 14));
    p.fillPath(card, bg);
    p.setClipPath(card);

    // Two decks' waveforms on a shared beat grid.
    p.setPen(QPen(QColor(255, 255, 255, 28), 1));
    for (int x = 30; x < W; x += 45) p.drawLine(x, 150, x, 300);
    auto wave = [&](int centre, QColor c, double phase) {
        for (int x = 0; x < W; x += 3) {
            // One beat is 45 pixels and beat 0 lies at x = 30, as for the grid lines above. With
            // phase 0.5 the peaks fall midway between lines, the first near x = 52.
            double beat = (x - 30) / 45.0 + phase;
            double env = std::exp(-5.0 * (beat - std::floor(beat)));
            // Both factors are at most 1, so a bar reaches at most 30 pixels either way: the waves
            // stay within 160 ... 220 and 232 ... 292 and never overlap.
            double a = (0.25 + 0.75 * env) * (0.6 + 0.4 * std::sin(x * 0.37 + phase * 3));
            int h = int(30 * a);
            p.fillRect(QRect(x, centre - h, 2, 2 * h), c);
        }
    };
    wave(190, QColor(64, 170, 255, 200), 0.0);
    wave(262, QColor(255, 140, 60, 200), 0.5);

    QFont title("Sans", 54, QFont::Bold);
    p.setFont(title);
    p.setPen(QColor(240, 242, 250));
    p.drawText(QRect(0, 30, W, 90), Qt::AlignHCenter | Qt::AlignVCenter, "Brevolta");
    QFont sub("Sans", 13);
    p.setFont(sub);
    p.setPen(QColor(150, 160, 190));
    p.drawText(QRect(0, 108, W, 30), Qt::AlignHCenter | Qt::AlignVCenter, "Four decks, one beat");
    p.setPen(QColor(110, 115, 140));
    p.drawText(QRect(0, H - 40, W - 24, 30), Qt::AlignRight | Qt::AlignVCenter, QString("version %1").arg(argv[2]));
    p.end();
    if (!img.save(argv[1], "PNG")) {
        std::fprintf(stderr, "gen-splash: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
