// Draws the program's icon (16, 24, 32 and 48 px) and the window's logo (90 x 37, 24-bit)
// into a folder. Run once when the artwork changes; the PNGs are kept in the repository.
//   gui_make_art src/gui/qt/resources
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

// A chip seen from above, with a download arrow dropping into it, inside a square of side s.
void DrawChip(QPainter& p, QRectF box) {
  const qreal s = box.width();
  const qreal pin = s * 0.09;
  const QRectF body(box.x() + s * 0.17, box.y() + s * 0.30, s * 0.66, s * 0.62);

  // Pins on the left and right sides.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(170, 176, 186));
  for (int i = 0; i < 3; ++i) {
    const qreal y = body.top() + body.height() * (0.2 + 0.3 * i) - pin / 2;
    p.drawRect(QRectF(box.x() + s * 0.04, y, body.left() - box.x() - s * 0.04, pin));
    p.drawRect(QRectF(body.right(), y, box.right() - s * 0.04 - body.right(), pin));
  }

  QLinearGradient shade(body.topLeft(), body.bottomLeft());
  shade.setColorAt(0, QColor(72, 78, 92));
  shade.setColorAt(1, QColor(34, 38, 48));
  p.setBrush(shade);
  p.setPen(QPen(QColor(20, 22, 28), qMax<qreal>(1.0, s / 32)));
  p.drawRoundedRect(body, s * 0.06, s * 0.06);
  // Pin-one mark.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(120, 128, 144));
  p.drawEllipse(QPointF(body.left() + s * 0.12, body.bottom() - s * 0.12), s * 0.045, s * 0.045);

  // The arrow: a shaft from the top edge, its head inside the chip.
  const qreal cx = box.center().x();
  QPainterPath arrow;
  arrow.moveTo(cx - s * 0.10, box.y() + s * 0.03);
  arrow.lineTo(cx + s * 0.10, box.y() + s * 0.03);
  arrow.lineTo(cx + s * 0.10, box.y() + s * 0.42);
  arrow.lineTo(cx + s * 0.24, box.y() + s * 0.42);
  arrow.lineTo(cx, box.y() + s * 0.74);
  arrow.lineTo(cx - s * 0.24, box.y() + s * 0.42);
  arrow.lineTo(cx - s * 0.10, box.y() + s * 0.42);
  arrow.closeSubpath();
  p.setBrush(QColor(255, 150, 20));
  p.setPen(QPen(QColor(150, 70, 0), qMax<qreal>(1.0, s / 40)));
  p.drawPath(arrow);
}

QImage Icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  DrawChip(p, QRectF(0, 0, size, size));
  return image;
}

QImage Logo() {
  QImage image(90, 37, QImage::Format_RGB888);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QLinearGradient sky(0, 0, 0, 37);
  sky.setColorAt(0, QColor(236, 244, 252));
  sky.setColorAt(1, QColor(196, 218, 240));
  p.fillRect(image.rect(), sky);
  DrawChip(p, QRectF(2, 3, 31, 31));

  QFont word(QStringLiteral("DejaVu Sans"));
  word.setStyleHint(QFont::SansSerif);
  word.setBold(true);
  word.setPixelSize(12);
  p.setFont(word);
  p.setPen(QColor(20, 60, 120));
  p.drawText(QRectF(34, 4, 56, 15), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Lumiset"));
  QFont small = word;
  small.setBold(false);
  small.setPixelSize(8);
  p.setFont(small);
  p.setPen(QColor(60, 70, 90));
  p.drawText(QRectF(34, 19, 56, 13), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("USB Updater"));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
    return 64;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  bool ok = true;
  for (int size : {16, 24, 32, 48}) {
    ok = Icon(size).save(out.filePath(QStringLiteral("icon-%1.png").arg(size))) && ok;
  }
  ok = Logo().save(out.filePath(QStringLiteral("logo.png"))) && ok;
  if (!ok) std::fprintf(stderr, "%s: could not write into %s\n", argv[0], argv[1]);
  return ok ? 0 : 1;
}
