// Today's date in tests, and how a test checks a date that the code under test took from the
// clock without failing when the run passes midnight.
#pragma once

#include <string>

#include "platform/text/text.h"

namespace testsupport {

// Today's local date as "YYYYMMDD".
inline std::string Today() { return text::LocalNow().ymd; }

// True when ymd is `since` (Today() read before the step ran) or today: a step that runs
// across midnight may take either day, so the test accepts both instead of comparing with a
// second reading of the clock. Use as EXPECT_PRED2(testsupport::IsTodaySince, ymd, since).
inline bool IsTodaySince(const std::string& ymd, const std::string& since) {
  return ymd == since || ymd == Today();
}

}  // namespace testsupport
