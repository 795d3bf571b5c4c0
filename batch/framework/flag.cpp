#include "batch/framework/flag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "batch/framework/dates.h"
#include "batch/framework/errors.h"
#include "batch/framework/fileio.h"
#include "batch/framework/log.h"
#include "batch/framework/run.h"
#include "batch/framework/settings.h"
#include "platform/text/text.h"

namespace bat {
namespace {

// The status field: a signed whole number of 16 bits (blanks around it allowed).
bool ParseStatus(const std::string& field, std::int16_t& status, std::string& errText) {
  std::string t = text::TrimSpaces(field);
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i == t.size()) {
    errText = Bat_RuntimeErrText(kErrTypeMismatch);
    return false;
  }
  long v = 0;
  for (size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') {
      errText = Bat_RuntimeErrText(kErrTypeMismatch);
      return false;
    }
    v = v * 10 + (t[j] - '0');
    if (v > 100000) break;
  }
  if (t[0] == '-') v = -v;
  if (v < SHRT_MIN || v > SHRT_MAX) {
    errText = Bat_RuntimeErrText(kErrOverflow);
    return false;
  }
  status = std::int16_t(v);
  return true;
}

// Empties the flag file in place, which needs no space. Only a plain file with no other name is
// emptied: a link (symbolic or hard: the file's other names would lose their bytes too) or a
// pipe, a device, is never written through, it is removed, as the new file would have replaced
// it. Either way no earlier line is left for a later program to read.
void EmptyFlagInPlace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    const bool emptied = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                         ::ftruncate(fd, 0) == 0;
    ::close(fd);
    if (emptied) return;
  }
  ::unlink(path.c_str());
}

}  // namespace

std::int16_t Bat_funReadFlag(const std::string& path, std::int16_t& status, std::string& errText,
                            FlagLine* otherDay) {
  status = -1;
  std::string bytes;
  // The flag is always written as a new file at its name, so a link there is none of the
  // chain's: a line read through it (another family's flag, an old copy) could let it go on.
  if (!fileio::ReadAll(path, bytes, errText, /*followLink=*/false)) return kFailed;
  std::vector<std::string> lines = text::SplitLines(text::DecodeFileText(bytes));
  if (lines.empty()) {
    errText = Bat_RuntimeErrText(kErrPastEnd);
    return kFailed;
  }
  std::vector<std::string> fields = text::Split(lines[0], ",");
  if (fields.size() < 2) {
    errText = Bat_RuntimeErrText(kErrSubscript);
    return kFailed;
  }
  Date date;
  if (!Bat_ParseDate(fields[1], date)) {
    errText = Bat_RuntimeErrText(kErrTypeMismatch);
    return kFailed;
  }
  if (date == Bat_RunDate()) {
    if (fields.size() < 3) {
      errText = Bat_RuntimeErrText(kErrSubscript);
      return kFailed;
    }
    std::int16_t value = -1;
    if (!ParseStatus(fields[2], value, errText)) return kFailed;
    status = value;
  } else if (otherDay) {
    otherDay->program = text::TrimSpaces(fields[0]);
    otherDay->date = text::TrimSpaces(fields[1]);
  }
  return kOk;
}

std::int16_t Bat_funWriteFlag(const std::string& program, const std::string& path,
                              std::int16_t status, std::string& errText) {
  std::string line = text::SanitizeForLog(program) + "," + Bat_strRunDateSlash() + "," +
                     std::to_string(status) + "\r\n";
  return fileio::ReplaceAtomic(path, text::Utf8ToCp932(line), errText) ? kOk : kFailed;
}

std::string Bat_strFlagPath() {
  // Without a folder or a name there is no flag file (not a file at the root).
  if (gSettings.flagFilePath.empty() || gSettings.flagFileName.empty()) return "";
  std::string folder = gSettings.flagFilePath;
  if (folder.back() != '/') folder += '/';
  return folder + gSettings.flagFileName;
}

std::int16_t Bat_funChkPrevFlag() {
  std::int16_t status = -1;
  std::string errText;
  FlagLine otherDay;
  if (Bat_funReadFlag(Bat_strFlagPath(), status, errText, &otherDay) != kOk) {
    Bat_subLogError(errText);
    Bat_subLogError(msg::kPrevUnknown);
    return kFailed;
  }
  if (!otherDay.date.empty()) {
    Bat_subLogError(msg::PrevOtherDay(text::SanitizeForLog(otherDay.program), Bat_strRunDateSlash(),
                                      text::SanitizeForLog(otherDay.date)));
    return kFailed;
  }
  if (status != 0) {
    Bat_subLogError(msg::kPrevFailed);
    return kFailed;
  }
  return kOk;
}

std::int16_t Bat_funMarkRunning() {
  const std::string path = Bat_strFlagPath();
  std::string errText;
  if (Bat_funWriteFlag(gstrProgramName, path, kFailed, errText) == kOk) return kOk;
  // The mark is written as a new file, which a full disk refuses, and the predecessor's line
  // would then still say that it succeeded to a later program run by hand. Emptying the file
  // in place needs no space, and a flag that cannot be read stops every later program.
  if (!path.empty()) EmptyFlagInPlace(path);
  Bat_subLogError(errText);
  Bat_subLogError(msg::kFatal);
  return kFailed;
}

std::int16_t Bat_funPutResultFlag(std::int16_t status) {
  std::string errText;
  if (Bat_funWriteFlag(gstrProgramName, Bat_strFlagPath(), status, errText) != kOk) {
    Bat_subLogError(errText);
    Bat_subLogError(msg::kFatal);
    return kFailed;
  }
  return kOk;
}

}  // namespace bat
