// The chain's flag file "<FLAG_FILE_PATH>/<FLAG_FILE_NAME>": one line, CP932 with CRLF,
// "program,YYYY/MM/DD,status", replaced whole by each writer (written to a temporary file and
// renamed, so a reader never sees half a line). A checker runs its step only when the line
// carries the run date and status 0; which program wrote it does not matter.
// Statuses: 0 success, -1 failure, -2 finished with warnings, 9 failure (clean-up and
// bulletin-board programs).
// A program that changes anything first replaces the line with its own, status -1, and writes
// its result only at its end: a program that stopped part way (killed, crashed, or unable to
// write its result) leaves -1 behind, never its predecessor's success, so no later program of
// the chain works on its half-done work.
#pragma once

#include <cstdint>
#include <string>

namespace bat {

// Reads the first line. status is its third field when its second field is the run date,
// else -1. Returns -1 with the standard error text when the file is missing or the line is
// malformed (no second or third field, a date or status that cannot be read); status is -1.
// otherDay (when given) receives the program and date fields of a line of another day.
struct FlagLine {
  std::string program;
  std::string date;
};
std::int16_t Bat_funReadFlag(const std::string& path, std::int16_t& status, std::string& errText,
                            FlagLine* otherDay = nullptr);
// Replaces the file with "program,<run date>,status".
std::int16_t Bat_funWriteFlag(const std::string& program, const std::string& path,
                              std::int16_t status, std::string& errText);

// FLAG_FILE_PATH with "/" appended when missing, then FLAG_FILE_NAME.
std::string Bat_strFlagPath();

// 0 when the flag holds the run date with status 0. Otherwise logs (code "9") the read error
// and "前処理の完了確認ができません。", or, for a line of another day, a line naming its program
// and day ("前処理(p)の終了記録が処理日(...)のものではありません(...)。..."), or
// "前処理がエラー終了しています。", and returns -1.
std::int16_t Bat_funChkPrevFlag();
// Marks the chain "in progress": writes gstrProgramName's line of the run date with status -1.
// Called after the predecessor check and before the first change. A failed write is logged as
// Bat_funPutResultFlag logs it and returns -1: the program must then change nothing.
std::int16_t Bat_funMarkRunning();
// Writes the run status under gstrProgramName. A failed write is logged with its error text
// and the fatal line (code "9") and returns -1.
std::int16_t Bat_funPutResultFlag(std::int16_t status);

}  // namespace bat
