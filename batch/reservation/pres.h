// The presence family, all three reading "sulvo_conf.ini": the board ZAISEKI_INFO shows who is
// where today and is rebuilt every day.
//   sulvo01  empties the board
//   sulvo02  (after sulvo01's flag of today with 0) fills it from the run day's public schedules
//   sulvo03  mails the family's error lines of the day to the administrators
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rsvbatch {

// One board row, in the column order of kZaisekiColumns.
using PresenceRow = std::array<std::string, 12>;
extern const std::array<const char*, 12> kZaisekiColumns;

// The seventeen keys of "sulvo_conf.ini" (the four file keys are required but not used).
std::int16_t Pres_funGetConfig();

// sulvo01's work step: deletes every row of the board in one transaction.
std::int16_t Pres_funClearZaiseki();
// sulvo02's work step: Pres_funGetSchedule, then Pres_funInsZaiseki.
std::int16_t Pres_funMakeZaiseki();
// The run day's entries that are public, of data kind 1, not deleted and of a kind that the
// board shows, as board rows: times within the run day, the place escaped, stamped with the run
// day and the time the fetch began.
std::int16_t Pres_funGetSchedule(std::vector<PresenceRow>& rows);
// Inserts the rows, each in a transaction of its own; -1 at the first failure (the rows
// before it stay).
std::int16_t Pres_funInsZaiseki(const std::vector<PresenceRow>& rows);

}  // namespace rsvbatch
