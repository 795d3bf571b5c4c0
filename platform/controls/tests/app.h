// The one application object of the controls' tests (widgets need one).
#pragma once

#include <QApplication>

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "controls";
  static char* argv[] = {name, nullptr};
  // Never destroyed: a window shown by a test must not outlive the application at exit.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}
