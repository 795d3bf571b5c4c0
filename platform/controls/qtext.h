// Small helpers every widget module needs: the QString of a UTF-8 std::string (the system's
// strings are UTF-8 throughout, Qt's are UTF-16), and the hourglass pointer for a long step.
#pragma once

#include <QApplication>
#include <QString>

#include <string>

namespace controls {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// The hourglass pointer while a long step runs, restored on every path.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace controls
