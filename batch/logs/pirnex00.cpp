// pirnex00: deletes old files from the folders named in "pirnex_conf.ini", one log line per
// folder (code 0 deleted, 5 nothing to delete, 9 error), writes its status (0 or 9) to its flag
// file after every run and, with SENDMAIL_SERVICE "1", mails the day's error lines after a
// failed run.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "batch/framework/config.h"
#include "batch/framework/dates.h"
#include "batch/framework/errors.h"
#include "batch/framework/flag.h"
#include "batch/framework/flows.h"
#include "batch/framework/log.h"
#include "batch/framework/lock.h"
#include "batch/framework/maint.h"
#include "batch/framework/settings.h"
#include "batch/logs/logs_common.h"
#include "platform/text/text.h"

using namespace bat;
using logbatch::ErrDescription;

namespace {

constexpr const char* kProgram = "pirnex00";
constexpr const char* kMailSubject = "ログ削除バッチエラーログ送付";

constexpr std::int16_t kResultDeleted = 0;
constexpr std::int16_t kResultNothing = 5;
constexpr std::int16_t kResultError = 9;

struct CleanTarget {
  std::string folder;   // CLEAN_PATHnn
  std::string pattern;  // CLEAN_VAGUE_NAMEnn
  std::string days;     // CLEAN_PASSAGE_DATEnn
};

std::vector<CleanTarget> gTargets;

// "01".."99", then "100" and up.
std::string TargetNumber(long n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02ld", n);
  return buf;
}

std::int16_t Clean_funGetConfig() {
  ConfigValues values;
  if (Bat_funReadConfigKeys({"DB_TYPE", "FLAG_FILE_PATH", "FLAG_FILE_NAME", "LOCAL_DB_DSN",
                             "LOCAL_DB_USER", "LOCAL_DB_PASSWORD", "LOG_FILE_PATH",
                             "LOG_FILE_HEADNAME", "SENDMAIL_SERVICE", "SV_NAME", "DOMAIN_NAME",
                             "MAIL_FROM", "CLEAN_COUNT"},
                            values) != kOk)
    return kFailed;
  if (Bat_funStoreCommonSettings(values) != kOk) return kFailed;
  const std::string count = values["CLEAN_COUNT"];
  if (!logbatch::IsNumeric(count)) {
    Bat_subLogError("CLEAN_COUNTエラー（数値以外）");
    return kFailed;
  }
  // A count below 1 configures nothing to clean: taken as a configuration error, so that a
  // typing slip does not pass silently as a successful run.
  const double n = std::nearbyint(std::strtod(text::TrimSpaces(count).c_str(), nullptr));
  if (n < 1) {
    Bat_subLogError("CLEAN_COUNTエラー（１未満）");
    return kFailed;
  }
  // More targets than keys in any file only reach the first missing key.
  const long total = n > 100000 ? 100000 : long(n);
  std::vector<CleanTarget> targets;
  for (long i = 1; i <= total; ++i) {
    const std::string nn = TargetNumber(i);
    ConfigValues t;
    if (Bat_funReadConfigKeys({"CLEAN_PATH" + nn, "CLEAN_VAGUE_NAME" + nn,
                               "CLEAN_PASSAGE_DATE" + nn},
                              t) != kOk)
      return kFailed;
    targets.push_back(
        {t["CLEAN_PATH" + nn], t["CLEAN_VAGUE_NAME" + nn], t["CLEAN_PASSAGE_DATE" + nn]});
  }
  gTargets = std::move(targets);
  return kOk;
}

// The run date minus (days - 1); false when that lies before the first representable day,
// in which case no file can be old.
bool LimitDate(long long days, Date& limit) {
  return logbatch::AddDays(Bat_RunDate(), -(days - 1), limit);
}

long long YmdNumber(const Date& d, bool sixDigits) {
  long long v = static_cast<long long>(d.year) * 10000 + d.month * 100 + d.day;
  return sixDigits ? v % 1000000 : v;
}

// Checks the days value; on an error fills message.
bool CheckDays(const std::string& days, long long& value, std::string& message) {
  if (!logbatch::IsNumeric(days)) {
    message = "CLEAN_PASSAGE_DATEエラー（数値以外）";
    return false;
  }
  double v = std::nearbyint(std::strtod(text::TrimSpaces(days).c_str(), nullptr));
  if (v < 1) {
    message = "CLEAN_PASSAGE_DATEエラー（１未満）";
    return false;
  }
  value = v > 1e12 ? 1000000000000LL : static_cast<long long>(v);
  return true;
}

bool FolderExists(const std::string& folder) {
  struct stat st {};
  return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct FileEntry {
  std::string name;
  std::string path;
  std::time_t mtime = 0;
};

// The regular files directly in folder, in the order the file system gives. Symbolic links,
// folders and special files are never candidates.
bool ListFiles(const std::string& folder, std::vector<FileEntry>& files, std::string& message) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    message = ErrDescription(Bat_ErrnoText(errno));
    return false;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = logbatch::JoinPath(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({name, path, st.st_mtime});
  }
  ::closedir(dir);
  return true;
}

// Deletes without forcing: a file without the owner's write bit is read-only and stays, as
// does anything that is no longer a regular file (it may have been replaced by a link since
// it was listed).
bool DeleteFile(const std::string& path, std::string& message) {
  struct stat st {};
  int err = 0;
  if (::lstat(path.c_str(), &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)
    err = EACCES;
  else if (::unlink(path.c_str()) != 0)
    err = errno;
  if (err == 0) return true;
  if (err == EACCES || err == EPERM)
    message = "削除できません(" + path + ")";
  else
    message = ErrDescription(Bat_ErrnoText(err)) + "(" + path + ")";
  return false;
}

std::int16_t DeleteCollected(const std::vector<std::string>& paths, std::string& message) {
  if (paths.empty()) {
    message = "削除対象ファイルがありません";
    return kResultNothing;
  }
  for (const std::string& p : paths)
    if (!DeleteFile(p, message)) return kResultError;
  message.clear();
  return kResultDeleted;
}

// The date part's value when every character of it is a digit.
bool DatePartNumber(const std::string& name, size_t pos, size_t len, long long& value) {
  value = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + (name[i] - '0');
  }
  return true;
}

std::int16_t Clean_funCleanByName(const CleanTarget& target, std::string& message) {
  message.clear();
  if (!FolderExists(target.folder)) {
    message = "対象フォルダが存在しません";
    return kResultError;
  }
  const std::string lower = text::ToLowerAscii(target.pattern);
  size_t datePos = lower.find("yyyymmdd");
  size_t dateLen = 8;
  if (datePos == std::string::npos) {
    datePos = lower.find("yymmdd");
    dateLen = 6;
  }
  if (datePos == std::string::npos) {
    datePos = 0;
    dateLen = 0;
  }
  const std::string prefix = target.pattern.substr(0, datePos);
  const std::string suffix = target.pattern.substr(datePos + dateLen);

  long long days = 0;
  if (!CheckDays(target.days, days, message)) return kResultError;
  long long limitNumber = 0;
  Date limit;
  if (dateLen > 0 && LimitDate(days, limit)) limitNumber = YmdNumber(limit, dateLen == 6);

  std::vector<FileEntry> files;
  if (!ListFiles(target.folder, files, message)) return kResultError;
  std::vector<std::string> collected;
  for (const FileEntry& f : files) {
    const std::string& n = f.name;
    if (n.size() != prefix.size() + dateLen + suffix.size()) continue;
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    if (n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (dateLen > 0) {
      long long v = 0;
      if (!DatePartNumber(n, prefix.size(), dateLen, v) || v >= limitNumber) continue;
    }
    collected.push_back(f.path);
  }
  return DeleteCollected(collected, message);
}

std::int16_t Clean_funCleanByFileDate(const CleanTarget& target, std::string& message) {
  message.clear();
  if (!FolderExists(target.folder)) {
    message = "対象フォルダが存在しません";
    return kResultError;
  }
  long long days = 0;
  if (!CheckDays(target.days, days, message)) return kResultError;
  Date limit;
  const long long limitNumber = LimitDate(days, limit) ? YmdNumber(limit, false) : 0;

  std::vector<FileEntry> files;
  if (!ListFiles(target.folder, files, message)) return kResultError;
  std::vector<std::string> collected;
  for (const FileEntry& f : files) {
    std::string ymd;
    if (!text::LocalYmdOf(f.mtime, ymd)) continue;
    if (std::stoll(ymd) < limitNumber) collected.push_back(f.path);
  }
  return DeleteCollected(collected, message);
}

std::int16_t Clean_funCleanAll() {
  bool failed = false;
  for (const CleanTarget& t : gTargets) {
    std::string message;
    std::int16_t result = t.pattern == "FILEDATE" ? Clean_funCleanByFileDate(t, message)
                                                  : Clean_funCleanByName(t, message);
    std::string line;
    if (result == kResultDeleted)
      line = "正常終了：";
    else if (result == kResultNothing)
      line = "警告：" + message;
    else
      line = "エラー：" + message;
    Bat_funWriteLog(Bat_strLogPath(), t.folder, std::to_string(result), line);
    if (result != kResultDeleted && result != kResultNothing) failed = true;
  }
  return failed ? kFailed : kOk;
}

std::int16_t Main() {
  std::int16_t status = 0;
  const bool configured = Clean_funGetConfig() == kOk;
  if (!configured) status = logbatch::kRunFailed;
  // Another run's flag line stands.
  if (configured && Bat_funTakeRunLock() != kOk) return kNotStarted;
  const bool mailOn = configured && gSettings.sendmailService == "1";
  if (mailOn && Maint_funGetAdminList() != kOk) status = logbatch::kRunFailed;
  // The flag says the clean-up is under way until its result replaces that.
  if (status == 0 && Bat_funMarkRunning() != kOk) status = logbatch::kRunFailed;
  if (status == 0 && Clean_funCleanAll() != kOk) status = logbatch::kRunFailed;
  status = logbatch::PutRunStatus(status);
  // After a failed configuration step the list was never read; the mail step then sends
  // nothing rather than a mail without recipients.
  if (gSettings.sendmailService == "1" && status != 0) Maint_funSendErrLogMail(kMailSubject);
  if (status == 0) Bat_subLog(kCodeOk, msg::kNormalEnd);
  return status;
}

}  // namespace

int main() { return Bat_Main("pirnex_conf.ini", kProgram, "", Main); }
