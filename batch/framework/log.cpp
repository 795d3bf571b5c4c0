#include "batch/framework/log.h"

#include <cstdio>

#include "batch/framework/dates.h"
#include "batch/framework/fileio.h"
#include "batch/framework/run.h"
#include "batch/framework/settings.h"
#include "batch/framework/testhooks.h"

#include "platform/text/text.h"

namespace bat {
namespace {

// Set when a line meant for the daily log went elsewhere or nowhere.
bool gLogMissed = false;
// The run's first error line, and whether the fatal line was among its lines.
std::string gFirstError;
bool gFatalLogged = false;
// Set when a mail the run was to send was not sent.
bool gMailNotSent = false;
// The daily log files whose failure has been told on stderr (once each).
std::string gToldPath;

std::string MakeLine(const std::string& program, const std::string& code,
                     const std::string& message) {
  return text::SanitizeForLog(program) + "," + Bat_strNowStamp() + "," +
         text::SanitizeForLog(code) + "," + text::SanitizeForLog(message);
}

bool WriteLine(const std::string& path, const std::string& line, std::string& errText) {
  return fileio::Append(path, text::Utf8ToCp932(line + "\r\n"), errText);
}

}  // namespace

void Bat_funWriteLog(const std::string& path, const std::string& program, const std::string& code,
                     const std::string& message) {
  const std::string line = MakeLine(program, code, message);
  if (code == kCodeError) {
    if (gFirstError.empty()) gFirstError = text::SanitizeForLog(message);
    if (message == msg::kFatal) gFatalLogged = true;
  }
  std::string errText;
  if (!path.empty()) {
    if (WriteLine(path, line, errText)) return;
    // Nobody may learn of this run's lines from the daily log: the run cannot count as a
    // success, and the reason goes where a scheduler shows it.
    gLogMissed = true;
    if (gToldPath != path) {
      gToldPath = path;
      std::fprintf(stderr, "%s: ログファイルに書き込めません。%s\n", program.c_str(),
                   errText.c_str());
    }
    if (path == kFallbackLog) {
      std::fprintf(stderr, "%s\n", line.c_str());
      return;
    }
  }
  if (WriteLine(kFallbackLog, line, errText)) return;
  // Neither file takes it: the line itself goes to stderr, so it is not lost.
  std::fprintf(stderr, "%s: ログファイルに書き込めません。%s\n%s\n", program.c_str(),
               errText.c_str(), line.c_str());
}

bool Bat_LogMissed() { return gLogMissed; }

bool Bat_FatalLogged() { return gFatalLogged; }

void Bat_NoteMailNotSent() { gMailNotSent = true; }

bool Bat_MailNotSent() { return gMailNotSent; }

void Bat_subTellFailure() {
  if (gFirstError.empty()) return;
  std::fprintf(stderr, "%s: %s\n", text::SanitizeForLog(gstrProgramName).c_str(),
               gFirstError.c_str());
}

namespace testhooks {
void ResetLogState() {
  gLogMissed = false;
  gToldPath.clear();
  gFirstError.clear();
  gFatalLogged = false;
  gMailNotSent = false;
}
}  // namespace testhooks

std::string Bat_strLogPath() {
  if (gSettings.logFilePath.empty() || gstrLogFileName.empty()) return "";
  return gSettings.logFilePath + "/" + gstrLogFileName;
}

void Bat_subLog(const std::string& code, const std::string& message) {
  Bat_funWriteLog(Bat_strLogPath(), gstrProgramName, code, message);
}

void Bat_subLogError(const std::string& message) { Bat_subLog(kCodeError, message); }

}  // namespace bat
