// The presence family, all three reading "sulvo_conf.ini": the board ZAISEKI_INFO shows who is
// where today and is rebuilt every day.
//   sulvo01  empties the board
//   sulvo02  (after sulvo01's flag of today with 0) empties it again and fills it from the run
//            day's public schedules, in one transaction: a reader sees the old board or the
//            new one, a failure leaves the board as it was, and a second run of the day gives
//            the same board rather than every row twice
//   sulvo03  mails the family's error lines of the day to the administrators
#pragma once

#include <cstdint>

namespace rsvbatch {

// The seventeen keys of "sulvo_conf.ini" (the four file keys are required but not used).
std::int16_t Pres_funGetConfig();

// sulvo01's work step: deletes every row of the board in one transaction.
std::int16_t Pres_funClearZaiseki();
// sulvo02's work step: in one transaction, empties the board and inserts one row for each of
// the run day's entries that are public, of data kind 1, not deleted and of a kind that the
// board shows: times within the run day ("0000" / "9999" for an entry that began before it /
// ends after it, as Pres_subGetTimeRange), the place escaped (as Pres_strEscapePlace), stamped
// with the run day and the time the work began, in the order of owner, first and last day.
// One statement builds every row. On a failure nothing changes, and the log tells whether the
// schedules could not be read or the board could not be written.
std::int16_t Pres_funMakeZaiseki();

}  // namespace rsvbatch
