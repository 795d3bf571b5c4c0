// Waiting for a state a test can observe (a row, a file, a port, a process gone), never for a
// fixed time.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Checks condition until it holds or the timeout has passed, pausing `interval` between checks;
// true when it held. The condition is checked once more at the end, so a state reached just
// as the time runs out still counts.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(30),
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace testsupport
