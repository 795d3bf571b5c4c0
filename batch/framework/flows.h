// The main flows of the batch programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace bat {

// A family's configuration step or a program's work step: returns 0 or -1 and writes its own
// log lines. The work step runs with gobjConnection open.
using Step = std::function<std::int16_t()>;

// Configuration (failure: status 9), connect, work, disconnect (whenever connected), flag
// (unless status 9), then the final line: "正常終了" with code "0" for status 0, else
// "エラーが発生しました。処理を終了します。" with code "9". Each stage runs only while the
// status is 0. Returns the run status (0, -1 or 9).
std::int16_t Bat_funBatchMain(const Step& config, const Step& work);
// The same with the predecessor check (Bat_funChkPrevFlag) after the configuration: a failed
// check makes the status -1, so the program neither connects nor works.
std::int16_t Bat_funBatchMainChk(const Step& config, const Step& work);

// The error-log mailers (bramo02, sulvo03): sets gstrProgramName to program and gstrTableName
// to "T_SECMEMBER", runs the configuration step, ends when the leading number of
// SENDMAIL_SERVICE is 0, connects, builds the administrators' list, disconnects and, when the
// list was built, sends the error-log mail with the subject. Writes no flag and no final line.
void Bat_funErrMailMain(const std::string& program, const Step& config,
                        const std::string& subject);

// The start of every program: sets the configuration file name and the program's names, takes
// the run date, runs the flow and returns the process's exit status: 0 when the flow reached
// its end, whatever it reported through its log and flag (the scheduler must go on with the
// chain and its error mailers); non-zero only when the flow could not run (an exception
// escaped: it is logged with the fatal line and 70 is returned; a work flow whose
// configuration had succeeded writes -1 to the flag file first).
int Bat_Main(const std::string& iniFileName, const std::string& programName,
             const std::string& tableName, const std::function<void()>& flow);

}  // namespace bat
