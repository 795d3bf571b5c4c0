/*
 * Draws the small pictures of the shared image list in code and brings other icons to the same 16
 * by 16 size. FillImageList goes through two ordered tables of painter functions; Picture gives
 * each one a clear pixmap and turns the result into an icon. Shape helpers such as Folder and Page
 * draw on the painter they are handed and leave their own pen and brush set in it, so a painter
 * that adds a detail on top sets these again. The order of the tables matters, because pictures
 * are asked for by position as well as by key.
 */
#include "documents/filedrop/imagelist.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

namespace filedrop {
namespace {

using Painter = std::function<void(QPainter&)>;

// Runs one painter on a clear surface. Painting has to end before the pixmap goes into the icon,
// so that no painter is still active on what is copied. Pixmaps need the GUI application to exist
// already.
QIcon Picture(const Painter& paint) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing, true);
  paint(p);
  p.end();
  return QIcon(pm);
}

// Coordinates end in .5 because the one-pixel pen is centred on the line: with antialiasing on, an
// outline from 1.5 to 14.5 fills pixels 1 and 14 exactly instead of half tinting two pixels on
// each side.
void Folder(QPainter& p, QColor body, bool open) {
  p.setPen(QColor(150, 110, 20));
  p.setBrush(body.darker(115));
  p.drawRect(QRectF(1.5, 3.5, 6, 2));
  p.setBrush(body);
  if (open) {
    // The front flap leans right by 3: its lower edge runs from 1.5 to 12, its upper edge from 4.5
    // to 15. It is drawn after the back sheet because later shapes cover earlier ones.
    QPolygonF poly({QPointF(1.5, 13.5), QPointF(4.5, 6.5), QPointF(15, 6.5), QPointF(12, 13.5)});
    p.drawRect(QRectF(1.5, 5, 12, 8.5));
    p.drawPolygon(poly);
  } else {
    p.drawRect(QRectF(1.5, 5, 13, 8.5));
  }
}

void Disk(QPainter& p, QColor body, const QString& mark) {
  p.setPen(Qt::darkGray);
  p.setBrush(body);
  p.drawRoundedRect(QRectF(1.5, 4.5, 13, 8), 1.5, 1.5);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 200, 60));
  p.drawRect(QRectF(11, 10, 2, 1.5));
  if (!mark.isEmpty()) {
    QFont f;
    // Sized in pixels, not points, so the mark fits the bitmap whatever the screen resolution is.
    f.setPixelSize(6);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(QRectF(2, 4, 10, 8), Qt::AlignCenter, mark);
  }
}

void Page(QPainter& p, QColor band) {
  p.setPen(Qt::darkGray);
  p.setBrush(Qt::white);
  p.drawPolygon(QPolygonF({QPointF(3.5, 1.5), QPointF(10, 1.5), QPointF(13.5, 5), QPointF(13.5, 14.5),
                           QPointF(3.5, 14.5)}));
  p.setPen(Qt::NoPen);
  p.setBrush(band);
  p.drawRect(QRectF(5, 7, 7, 2));
  p.drawRect(QRectF(5, 10.5, 7, 2));
}

// The text goes over the page's grey bands, in a box from 2 to 15 that is wider than the page
// itself (3.5 to 13.5), so that three letters have room.
void Letters(QPainter& p, const QString& s, QColor c) {
  Page(p, QColor(220, 220, 220));
  QFont f;
  f.setPixelSize(7);
  f.setBold(true);
  p.setFont(f);
  p.setPen(c);
  p.drawText(QRectF(2, 5, 13, 9), Qt::AlignCenter, s);
}

// Both directions share the base of the head at y = 8. Down has its shaft from 1 to 8 and its tip
// at 14; up has its shaft from 8 to 15 and its tip at 2.
void Arrow(QPainter& p, bool down, QColor c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  if (down) {
    p.drawRect(QRectF(6, 1, 4, 7));
    p.drawPolygon(QPolygonF({QPointF(2, 8), QPointF(14, 8), QPointF(8, 14)}));
  } else {
    p.drawRect(QRectF(6, 8, 4, 7));
    p.drawPolygon(QPolygonF({QPointF(2, 8), QPointF(14, 8), QPointF(8, 2)}));
  }
}

void Computer(QPainter& p) {
  p.setPen(Qt::darkGray);
  p.setBrush(QColor(200, 200, 190));
  p.drawRect(QRectF(1.5, 1.5, 13, 9));
  p.setBrush(QColor(40, 90, 170));
  p.drawRect(QRectF(3.5, 3.5, 9, 5));
  p.setBrush(QColor(200, 200, 190));
  p.drawRect(QRectF(4.5, 12.5, 7, 2));
}

}  // namespace

// Entry i belongs to list position 12 + i: FDD is 12 and MyComPuter, at i = 18, is 30. The order
// must match the fixed table in FillImageList. The vector is built on the first call, and the
// reference stays valid until the program ends.
const std::vector<std::string>& FixedIconKeys() {
  static const std::vector<std::string> keys = {
      "FDD", "RMV", "HDD", "NETD", "CDD", "RAM", "Desktop", "CloseFolder", "OpenFolder", "MyDocument",
      "HTML", "HTM", "ShortCut", "NoIcon", "Unknown", "TTF", "TTC", "FON", "MyComPuter"};
  return keys;
}

QIcon Draw16(const QIcon& icon) {
  QPixmap pm(16, 16);
  // Transparent parts of the icon come out white. A picture smaller than 16 is centred, not
  // enlarged, and a null icon leaves a plain white square.
  pm.fill(Qt::white);
  QPainter p(&pm);
  icon.paint(&p, QRect(0, 0, 16, 16));
  p.end();
  return QIcon(pm);
}

void FillImageList(ImageList& list) {
  const QColor yellow(250, 210, 90);
  // Design pictures 1 to 11: cabinet/computer, refresh, download, upload, folder up, new
  // folder, cut, copy, paste, delete, properties.
  const std::vector<Painter> design = {
      [](QPainter& p) {
        p.setPen(QColor(90, 70, 40));
        p.setBrush(QColor(170, 130, 80));
        p.drawRect(QRectF(2.5, 1.5, 11, 13));
        p.setBrush(QColor(220, 190, 140));
        // Three drawers with their tops at 3.5, 7.5 and 11.5; the last ends at 14, just inside the
        // cabinet's edge at 14.5.
        for (int y : {3, 7, 11}) p.drawRect(QRectF(4.5, y + 0.5, 7, 2.5));
      },
      [](QPainter& p) {
        p.setPen(QPen(QColor(30, 130, 40), 2));
        p.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree, counterclockwise from three o'clock. The arc
        // starts at 30 and spans 280 degrees, which leaves a gap of 80 on the right; the arrow
        // head below sits at the starting end.
        p.drawArc(QRectF(3, 3, 10, 10), 30 * 16, 280 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(30, 130, 40));
        p.drawPolygon(QPolygonF({QPointF(10, 1), QPointF(15, 5), QPointF(9, 7)}));
      },
      [](QPainter& p) { Arrow(p, true, QColor(30, 90, 200)); },
      [](QPainter& p) { Arrow(p, false, QColor(200, 90, 30)); },
      [yellow](QPainter& p) {
        Folder(p, yellow, false);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(30, 130, 40));
        p.drawPolygon(QPolygonF({QPointF(5, 10), QPointF(11, 10), QPointF(8, 6)}));
      },
      [yellow](QPainter& p) {
        Folder(p, yellow, false);
        p.setPen(QPen(QColor(220, 40, 40), 2));
        p.drawLine(QPointF(12, 1), QPointF(12, 7));
        p.drawLine(QPointF(9, 4), QPointF(15, 4));
      },
      [](QPainter& p) {
        p.setPen(QPen(Qt::darkGray, 1.5));
        p.drawLine(QPointF(4, 1), QPointF(11, 10));
        p.drawLine(QPointF(12, 1), QPointF(5, 10));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(200, 30, 30), 1.5));
        p.drawEllipse(QRectF(2, 10, 4, 4));
        p.drawEllipse(QRectF(10, 10, 4, 4));
      },
      [](QPainter& p) {
        p.setPen(Qt::darkGray);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(1.5, 1.5, 8, 10));
        p.drawRect(QRectF(6.5, 4.5, 8, 10));
      },
      [](QPainter& p) {
        p.setPen(QColor(110, 70, 30));
        p.setBrush(QColor(190, 140, 80));
        p.drawRect(QRectF(2.5, 2.5, 10, 12));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(6.5, 6.5, 8, 8));
      },
      [](QPainter& p) {
        p.setPen(QPen(QColor(220, 30, 30), 3));
        p.drawLine(QPointF(3, 3), QPointF(13, 13));
        p.drawLine(QPointF(13, 3), QPointF(3, 13));
      },
      [](QPainter& p) {
        Page(p, QColor(120, 120, 120));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 90, 170));
        p.drawEllipse(QRectF(8, 8, 7, 7));
      },
  };
  for (const Painter& paint : design) list.Add("", Picture(paint));

  // The nineteen keyed icons.
  const std::vector<Painter> fixed = {
      [](QPainter& p) { Disk(p, QColor(60, 60, 60), ""); },                  // FDD
      [](QPainter& p) { Disk(p, QColor(210, 210, 200), "USB"); },            // RMV
      [](QPainter& p) { Disk(p, QColor(190, 190, 190), ""); },               // HDD
      [](QPainter& p) {                                                      // NETD
        Disk(p, QColor(190, 190, 190), "");
        p.setPen(QPen(QColor(40, 90, 170), 1.5));
        p.drawLine(QPointF(8, 12), QPointF(8, 15.5));
        p.drawLine(QPointF(3, 15.5), QPointF(13, 15.5));
      },
      [](QPainter& p) {                                                      // CDD
        p.setPen(Qt::darkGray);
        p.setBrush(QColor(200, 220, 240));
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(6, 6, 4, 4));
      },
      [](QPainter& p) {                                                      // RAM
        p.setPen(Qt::darkGreen);
        p.setBrush(QColor(40, 140, 70));
        p.drawRect(QRectF(1.5, 4.5, 13, 7));
        p.setBrush(Qt::black);
        // Four chips, at x = 3, 6, 9 and 12, each 2 wide, so the last one ends at 14 on a board
        // that ends at 14.5.
        for (int x = 3; x < 14; x += 3) p.drawRect(QRectF(x, 6, 2, 4));
      },
      [](QPainter& p) {                                                      // Desktop
        Computer(p);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 200, 120));
        p.drawRect(QRectF(4, 6, 8, 2.5));
      },
      [yellow](QPainter& p) { Folder(p, yellow, false); },                   // CloseFolder
      [yellow](QPainter& p) { Folder(p, yellow, true); },                    // OpenFolder
      [](QPainter& p) {                                                      // MyDocument
        Folder(p, QColor(240, 200, 120), false);
        // The page covers the middle of the folder, which shows only at the left and right edges.
        Page(p, QColor(40, 90, 170));
      },
      [](QPainter& p) { Letters(p, "htm", QColor(30, 90, 200)); },           // HTML
      [](QPainter& p) { Letters(p, "htm", QColor(30, 90, 200)); },           // HTM
      [](QPainter& p) {                                                      // ShortCut
        p.setPen(Qt::darkGray);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(1.5, 7.5, 7, 7));
        p.setPen(QPen(QColor(30, 90, 200), 2));
        p.drawLine(QPointF(3, 13), QPointF(7, 9));
        p.drawLine(QPointF(7, 9), QPointF(4, 9));
      },
      [](QPainter& p) {                                                      // NoIcon
        p.setPen(Qt::darkGray);
        p.setBrush(QColor(230, 230, 240));
        p.drawRect(QRectF(1.5, 2.5, 13, 11));
        p.setBrush(QColor(40, 90, 170));
        p.drawRect(QRectF(1.5, 2.5, 13, 3));
      },
      [](QPainter& p) { Page(p, QColor(200, 200, 200)); },                   // Unknown
      [](QPainter& p) { Letters(p, "TT", QColor(30, 30, 30)); },             // TTF
      [](QPainter& p) { Letters(p, "TC", QColor(30, 30, 30)); },             // TTC
      [](QPainter& p) { Letters(p, "A", QColor(200, 30, 30)); },             // FON
      [](QPainter& p) { Computer(p); },                                      // MyComPuter
  };
  const auto& keys = FixedIconKeys();
  // Key and picture are paired by index alone, so both tables need the same length and order. HTML
  // is at i = 10 and HTM at i = 11, so the lookup for HTM finds HTML already in the list, at
  // position 22.
  for (size_t i = 0; i < fixed.size(); ++i) {
    // The HTM picture is the HTML one, not drawn a second time.
    list.Add(keys[i], keys[i] == "HTM" ? list.At(list.IndexOf("HTML")) : Picture(fixed[i]));
  }
}

}  // namespace filedrop
