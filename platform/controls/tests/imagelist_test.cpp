// The image list both documents share: the chart adds pictures in two sizes by position, the
// folder tool adds keyed icons and looks them up by key.
#include <gtest/gtest.h>

#include <QPixmap>

#include "app.h"
#include "platform/controls/controls.h"

namespace {

QPixmap Filled(int size, Qt::GlobalColor colour) {
  QPixmap pm(size, size);
  pm.fill(colour);
  return pm;
}

TEST(ImageList, KeysAndPositions) {
  App();
  controls::ImageList list;
  EXPECT_EQ(list.Add("", QIcon(Filled(16, Qt::red))), 1);
  EXPECT_EQ(list.Add("TXT", QIcon(Filled(16, Qt::green))), 2);
  EXPECT_EQ(list.Add("txt", QIcon(Filled(16, Qt::blue))), 3);
  EXPECT_EQ(list.Add("TXT", QIcon(Filled(16, Qt::black))), 4);
  ASSERT_EQ(list.Count(), 4);

  const struct {
    const char* key;
    int position;
  } lookups[] = {{"TXT", 2},    // the first of two with the key
                 {"txt", 3},    // letter case counts
                 {"Txt", 0}, {"DOC", 0}, {"", 1}};
  for (const auto& c : lookups) EXPECT_EQ(list.IndexOf(c.key), c.position) << c.key;

  EXPECT_EQ(list.KeyAt(3), "txt");
  EXPECT_EQ(list.At(2).pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::green));
  for (int outside : {-1, 0, 5}) {
    EXPECT_TRUE(list.At(outside).isNull()) << outside;
    EXPECT_EQ(list.KeyAt(outside), "") << outside;
  }
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.IndexOf("TXT"), 0);
}

TEST(ImageList, TwoSizedPictureKeepsBothForms) {
  App();
  controls::ImageList list;
  EXPECT_EQ(list.Add(Filled(16, Qt::red), Filled(32, Qt::blue)), 1);
  const QIcon icon = list.At(1);
  EXPECT_EQ(icon.pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
  EXPECT_EQ(icon.pixmap(32, 32).toImage().pixelColor(16, 16), QColor(Qt::blue));
  EXPECT_EQ(list.KeyAt(1), "");
}

}  // namespace
