// The document's image list: 16 by 16 pictures addressed by 1-based position or by key.
// Positions 1 to 11 are the design pictures, 12 to 30 the nineteen keyed fixed icons, and
// per-type and per-file icons follow from 31 on. All pictures are this project's own drawings.
#pragma once

#include <QIcon>

#include <string>
#include <vector>

namespace filedrop {

class ImageList {
 public:
  int Count() const { return static_cast<int>(images_.size()); }
  // Appends a picture; answers its position.
  int Add(const std::string& key, const QIcon& icon);
  // The first position whose key equals `key` exactly (letter case included); 0 when none.
  int IndexOf(const std::string& key) const;
  QIcon At(int position) const;
  std::string KeyAt(int position) const;
  void Clear() { images_.clear(); }

 private:
  struct Image {
    std::string key;
    QIcon icon;
  };
  std::vector<Image> images_;
};

// The keys of positions 12 to 30, in order.
const std::vector<std::string>& FixedIconKeys();
// Fills an empty list: the eleven design pictures, then the nineteen fixed icons.
void FillImageList(ImageList& list);
// A 16 by 16 picture drawn from an icon, on a white surface (how per-type icons are added).
QIcon Draw16(const QIcon& icon);

}  // namespace filedrop
