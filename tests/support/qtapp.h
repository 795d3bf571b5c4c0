// The one QApplication of a Qt test program, made on first use (offscreen, from the test
// environment's QT_QPA_PLATFORM).
#pragma once

#include <QApplication>

namespace testsupport {

inline QApplication* QtApp() {
  static int argc = 1;
  static char name[] = "qt_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

}  // namespace testsupport
