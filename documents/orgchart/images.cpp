/*
 * Paints the chart's pictures from a few shapes given as fractions of the picture's size, so the
 * same code serves 16 and 32 pixels. ChartPicture chooses the picture by number and builds it from
 * Person, Group and LetterP, which draw with the painter they are handed; FillChartImages puts all
 * eight into the image list. StagingBanner stands apart and has a fixed size.
 */
#include "documents/orgchart/images.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

namespace orgchart {

namespace {

// Draws one person in a square of side s with its corner at (x, y). At s = 10 the head covers 3 to
// 7 across and 0 to 4 down, and the torso rises from the bottom edge.
void Person(QPainter& p, double x, double y, double s, QColor body) {
  p.setPen(QPen(body.darker(150), s * 0.06));
  p.setBrush(body.lighter(140));
  p.drawEllipse(QRectF(x + s * 0.3, y, s * 0.4, s * 0.4));
  p.setBrush(body);
  QPainterPath torso;
  torso.moveTo(x + s * 0.05, y + s);
  torso.quadTo(x + s * 0.1, y + s * 0.42, x + s * 0.5, y + s * 0.45);
  torso.quadTo(x + s * 0.9, y + s * 0.42, x + s * 0.95, y + s);
  torso.closeSubpath();
  p.drawPath(torso);
}

void Group(QPainter& p, int size, QColor a, QColor b, QColor c) {
  const double s = size * 0.62;
  Person(p, size * 0.0, size * 0.12, s, a);
  Person(p, size * 0.38, size * 0.12, s, c);
  Person(p, size * 0.18, size * 0.36, s, b);
}

void LetterP(QPainter& p, int size, QColor colour) {
  QFont f;
  f.setBold(true);
  f.setPixelSize(static_cast<int>(size * 0.6));
  p.setFont(f);
  p.setPen(colour);
  p.drawText(QRectF(size * 0.5, size * 0.4, size * 0.5, size * 0.6), Qt::AlignCenter, "P");
}

}  // namespace

QPixmap ChartPicture(int index, int size) {
  QPixmap pm(size, size);
  // A new pixmap's content is undefined, so it is cleared first; an unknown index then yields an
  // empty picture.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor blue(40, 90, 170), green(40, 140, 80), orange(210, 120, 30);
  const QColor grey(150, 150, 150), greyA(170, 170, 170), greyB(130, 130, 130);
  const QColor pale(150, 190, 235);
  switch (index) {
    case 1: {  // office building
      p.setPen(QPen(QColor(60, 60, 80), size / 16.0));
      p.setBrush(QColor(200, 200, 215));
      p.drawRect(QRectF(size * 0.18, size * 0.1, size * 0.64, size * 0.86));
      p.setBrush(QColor(90, 140, 210));
      p.setPen(Qt::NoPen);
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 2; ++c) {
          p.drawRect(QRectF(size * (0.28 + c * 0.26), size * (0.2 + r * 0.22), size * 0.18,
                            size * 0.12));
        }
      }
      p.setBrush(QColor(90, 60, 40));
      p.drawRect(QRectF(size * 0.42, size * 0.8, size * 0.16, size * 0.16));
      break;
    }
    case 2: Group(p, size, blue, green, orange); break;
    case 3: Person(p, size * 0.15, size * 0.05, size * 0.7, blue); break;
    case 4:
      // Further left than picture 3, to leave room for the letter.
      Person(p, size * 0.05, size * 0.05, size * 0.7, blue);
      LetterP(p, size, QColor(220, 0, 0));
      break;
    case 5: Group(p, size, greyA, greyB, grey); break;
    case 6: Person(p, size * 0.15, size * 0.05, size * 0.7, grey); break;
    case 7:
      Person(p, size * 0.05, size * 0.05, size * 0.7, grey);
      LetterP(p, size, greyB);
      break;
    case 8: Group(p, size, pale, pale.lighter(110), pale.darker(110)); break;
    default: break;
  }
  return pm;
}

void FillChartImages(controls::ImageList& images) {
  // Added in ascending order, since the chart refers to these pictures by number.
  for (int i = 1; i <= 8; ++i) images.Add(ChartPicture(i, 16), ChartPicture(i, 32));
}

QPixmap StagingBanner(int index) {
  QPixmap pm(96, 20);
  pm.fill(Qt::transparent);
  if (index < 0 || index > 5) return pm;
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(200, 30, 30));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(1, 1, 94, 18), 4, 4);
  QFont f;
  f.setBold(true);
  f.setPixelSize(12);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(0, 0, 96, 20), Qt::AlignCenter, QStringLiteral("事前処理用"));
  return pm;
}

}  // namespace orgchart
