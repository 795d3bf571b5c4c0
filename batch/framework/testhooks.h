// Hooks for the framework's own unit tests (programs never call them).
#pragma once

#include <ctime>
#include <functional>

namespace bat::testhooks {

// Replaces the clock (nullptr restores the real one).
void SetClock(std::function<std::time_t()> clock);
// Forgets the run date, the configuration cache, the settings and the names, and closes the
// connection, as if a new process started.
void ResetRun();

}  // namespace bat::testhooks
