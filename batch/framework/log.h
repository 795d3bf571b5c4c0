// The family's daily log: one file per family and day, "<LOG_FILE_PATH>/<gstrLogFileName>",
// CP932 with CRLF, one line per event: program,YYYY/MM/DD HH:MM:SS,code,message.
// Codes: "0" normal end, "9" error ("5" a warning of the clean-up program). The message may
// hold commas; readers use the first three fields only.
#pragma once

#include <string>

namespace bat {

// The fallback file in the current directory, used before the configuration is known and
// whenever the daily log cannot be written.
inline constexpr const char* kFallbackLog = "./DefultLog.log";

// Log codes.
inline constexpr const char* kCodeOk = "0";
inline constexpr const char* kCodeWarning = "5";
inline constexpr const char* kCodeError = "9";

// Fixed messages of the framework.
namespace msg {
inline constexpr const char* kNormalEnd = "正常終了";
inline constexpr const char* kErrorEnd = "エラーが発生しました。処理を終了します。";
inline constexpr const char* kDbConnectFailed = "ＤＢ接続に失敗しました。";
inline constexpr const char* kDbDisconnectFailed = "ＤＢ切断に失敗しました。";
inline constexpr const char* kFatal = "致命的エラーが発生しました。Morvel保守員まで連絡ください。";
inline constexpr const char* kPrevUnknown = "前処理の完了確認ができません。";
inline constexpr const char* kPrevFailed = "前処理がエラー終了しています。";
inline constexpr const char* kDbFetchFailed = "ＤＢからデータの取得に失敗しました。";
inline constexpr const char* kNoAddress = "送信先のアドレスを取得できません。";
inline constexpr const char* kMailFailed = "メール送信ができません。";
// The predecessor's line is of another day than the run date: the chain crossed midnight, or
// the predecessor has not run on the run date. Not a failure of the predecessor's.
inline std::string PrevOtherDay(const std::string& program, const std::string& runDate,
                                const std::string& lineDate) {
  return "前処理(" + program + ")の終了記録が処理日(" + runDate + ")のものではありません(" +
         lineDate + ")。日付をまたいだか、前処理が処理日に実行されていません。";
}
}  // namespace msg

// Appends one line to the file at path (created when missing), opened and closed for this
// line. Never fails towards the caller: when path is empty or cannot be written, the line goes
// to "./DefultLog.log"; when that fails too, the line goes to stderr. The first failure of
// a given log file is told on stderr with its reason.
// CR, LF and other control characters inside the fields are replaced by spaces, so no value
// can forge a line.
void Bat_funWriteLog(const std::string& path, const std::string& program, const std::string& code,
                     const std::string& message);

// True when a line could not be written to the daily log it was meant for (it went to the
// fallback file or, when that failed too, to stderr). Such a run ends with a failure exit
// status whatever its work did.
bool Bat_LogMissed();
// True once the fatal line has been written (or tried) in this run.
bool Bat_FatalLogged();
// A mail that the run was to send and did not (its log line names it): the run keeps its
// status and flag, and its exit status says that not everything was sent (Bat_ExitStatus).
void Bat_NoteMailNotSent();
bool Bat_MailNotSent();
// For the end of a failed run (Bat_Main): its reason on stderr, one line
// "<program>: <the run's first error line>", so that whoever started it sees why without
// opening the log (which names the file or folder of a failed file call). Nothing when the run
// wrote no error line.
void Bat_subTellFailure();

// The daily log's path; "" while the configuration step has not stored the settings.
std::string Bat_strLogPath();

// Bat_funWriteLog to the daily log under gstrProgramName.
void Bat_subLog(const std::string& code, const std::string& message);
// The same with code "9".
void Bat_subLogError(const std::string& message);

}  // namespace bat
