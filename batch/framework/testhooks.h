// Hooks for the framework's own tests (programs never call them).
#pragma once

#include <ctime>
#include <functional>

namespace bat::testhooks {

// Replaces the clock (nullptr restores the real one).
void SetClock(std::function<std::time_t()> clock);

// What a new process starts without, one reset per module; the test harness's ResetRun
// (batch/framework/testing/harness.h) puts them together with the names and the connection.
void ResetRunDate();   // forgets the run date
void ResetIniCache();  // forgets the configuration cache
void ResetRunLock();   // releases the family's run lock as the end of the process would
void ResetLogState();  // forgets that a line missed the daily log

}  // namespace bat::testhooks
