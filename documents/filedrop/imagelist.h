// The document's pictures, 16 by 16, in the shared image list: positions 1 to 11 are the design
// pictures, 12 to 30 the nineteen keyed fixed icons, and per-type and per-file icons follow from
// 31 on. All pictures are this project's own drawings.
#pragma once

#include <QIcon>

#include <string>
#include <vector>

#include "platform/controls/controls.h"

namespace filedrop {

using controls::ImageList;

// The keys of positions 12 to 30, in order.
const std::vector<std::string>& FixedIconKeys();
// Fills an empty list: the eleven design pictures, then the nineteen fixed icons.
void FillImageList(ImageList& list);
// A 16 by 16 picture drawn from an icon, on a white surface (how per-type icons are added).
QIcon Draw16(const QIcon& icon);

}  // namespace filedrop
