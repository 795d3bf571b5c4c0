#include "batch/framework/log.h"

#include "batch/framework/dates.h"
#include "batch/framework/fileio.h"
#include "batch/framework/run.h"
#include "batch/framework/settings.h"

#include "platform/text/text.h"

namespace bat {
namespace {

bool WriteLine(const std::string& path, const std::string& program, const std::string& code,
               const std::string& message) {
  std::string line = text::SanitizeForLog(program) + "," + Bat_strNowStamp() + "," +
                     text::SanitizeForLog(code) + "," + text::SanitizeForLog(message) + "\r\n";
  std::string errText;
  return fileio::Append(path, text::Utf8ToCp932(line), errText);
}

}  // namespace

void Bat_funWriteLog(const std::string& path, const std::string& program, const std::string& code,
                     const std::string& message) {
  if (WriteLine(path, program, code, message)) return;
  if (path != kFallbackLog) WriteLine(kFallbackLog, program, code, message);
}

std::string Bat_strLogPath() {
  if (gSettings.logFilePath.empty() || gstrLogFileName.empty()) return "";
  return gSettings.logFilePath + "/" + gstrLogFileName;
}

void Bat_subLog(const std::string& code, const std::string& message) {
  Bat_funWriteLog(Bat_strLogPath(), gstrProgramName, code, message);
}

void Bat_subLogError(const std::string& message) { Bat_subLog(kCodeError, message); }

}  // namespace bat
