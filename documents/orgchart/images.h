// The chart's own pictures, painted in code: the eight pictures of the image list (16 and 32
// pixels), the chart's icon and the staging banners.
#pragma once

#include <QPixmap>

#include "platform/controls/controls.h"

namespace orgchart {

// 1 office building, 2 group of three people, 3 person, 4 person with a red "P", 5 grey group,
// 6 grey person, 7 grey person with a grey "P", 8 pale blue group (a cut section).
void FillChartImages(controls::ImageList& images);
QPixmap ChartPicture(int index, int size);
// Banner index 0..5 says the chart works on the pre-processing tables; 6 is blank.
QPixmap StagingBanner(int index);

}  // namespace orgchart
