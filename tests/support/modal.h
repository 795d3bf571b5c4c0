// Drives a modal dialog that a program opens with exec(), where it waits for a user: from the
// event loop the dialog itself runs, the test acts on it once it is open, with the events a
// user makes (keys, clicks).
#pragma once

#include <QApplication>
#include <QTimer>

#include <functional>
#include <memory>

namespace testsupport {

// While it lives, the first modal dialog of type T that opens gets `act` (once).
template <class T>
class WhenModal {
 public:
  explicit WhenModal(std::function<void(T&)> act) : act_(std::move(act)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
      if (!dialog) return;
      timer_.stop();
      ++acted_;
      act_(*dialog);
    });
    timer_.start();
  }
  // How many dialogs it acted on (0 or 1).
  int Acted() const { return acted_; }

 private:
  std::function<void(T&)> act_;
  QTimer timer_;
  int acted_ = 0;
};

}  // namespace testsupport
