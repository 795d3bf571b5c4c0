// The main flows of the batch programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace bat {

// A family's configuration step or a program's work step: returns 0 or -1 and writes its own
// log lines. The work step runs with gobjConnection open.
using Step = std::function<std::int16_t()>;

// Configuration (failure: status 9), run lock, the flag marked in progress (Bat_funMarkRunning:
// a failed mark fails the run before it connects), connect, work, disconnect (whenever
// connected), flag (unless status 9), then the final line: "正常終了" with code "0" for status 0, else
// "エラーが発生しました。処理を終了します。" with code "9". Each stage runs only while the
// status is 0. Returns the run status (0, -1 or 9).
std::int16_t Bat_funBatchMain(const Step& config, const Step& work);
// The same with the predecessor check (Bat_funChkPrevFlag) after the run lock and before the
// mark: a failed check makes the status -1, so the program neither connects nor works.
std::int16_t Bat_funBatchMainChk(const Step& config, const Step& work);

// The error-log mailers (bramo02, sulvo03): sets gstrProgramName to program and gstrTableName
// to "T_SECMEMBER", runs the configuration step, ends when the leading number of
// SENDMAIL_SERVICE is 0, takes the family's run lock, connects, builds the administrators'
// list, disconnects and, when the list was built, sends the error-log mail with the subject.
// Writes no flag and no final line. Returns 0 when it ended without a failure (mail sent,
// nothing to send, or mail switched off), else -1 (or kNotStarted).
std::int16_t Bat_funErrMailMain(const std::string& program, const Step& config,
                                const std::string& subject);

// Exit statuses of a batch program, for the scheduler.
inline constexpr int kExitOk = 0;        // the run succeeded
inline constexpr int kExitFailed = 1;    // the run failed (see the daily log and the flag)
inline constexpr int kExitWarnings = 2;  // finished with warnings (flag -2, bramo01)
inline constexpr int kExitNotAllMailed = 3;  // succeeded, but mails it had to send were not
                                             // sent (bramo00's result mails; the log names each)
inline constexpr int kExitUsage = 64;    // a program built for another name (never shipped)
inline constexpr int kExitFatal = 70;    // the run ended on the fatal line (below)
inline constexpr int kExitBusy = 75;     // another run of the family was running: nothing done

// A program's flow: returns its run status (0 success, -2 finished with warnings, -1 or 9
// failure, kNotStarted when the run lock was not taken).
using Flow = std::function<std::int16_t()>;

// The start of every program: sets the configuration file name and the program's names, takes
// the run date, runs the flow and returns the process's exit status from its run status:
// 0 success; 2 finished with warnings; 3 succeeded but a mail it had to send was not sent
// (Bat_NoteMailNotSent); 75 another run of the family held the lock; 70 a run
// that wrote the fatal line ("致命的エラー...": a flag that could not be written, a failed
// rollback, a consumed file that could not be deleted; also an exception that escaped, which
// is logged with the fatal line after a work flow whose configuration had succeeded has written
// -1 to the flag file); 1 any other failure, and also a successful run whose lines could not
// all be written to the daily log. A run that ends with another status than 0 writes its first
// error line to stderr (Bat_subTellFailure).
// The exit status of a run status, as Bat_Main gives it.
int Bat_ExitStatus(std::int16_t status);

int Bat_Main(const std::string& iniFileName, const std::string& programName,
             const std::string& tableName, const Flow& flow);

}  // namespace bat
