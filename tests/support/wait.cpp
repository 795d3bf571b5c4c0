#include "tests/support/wait.h"

#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    // Only the pause between two looks at the condition: what ends the wait is the state seen
    // (or the deadline, which then fails the caller), never the time slept.
    std::this_thread::sleep_for(interval);
  }
  return condition();
}

}  // namespace testsupport
