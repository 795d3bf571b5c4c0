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

// The most a step that is quick on an idle machine (a close, a cancel, a call that returns at
// once) may take in a working run: room for the slowest build (ThreadSanitizer) on a machine
// loaded at three times its cores. A test that checks that something ends "at once" compares
// against it, so what it rules out (a deadline waited out, a hang) must take longer than this.
inline constexpr std::chrono::seconds kQuickStepLimit{30};

}  // namespace testsupport
