#include "batch/logs/logs_common.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errors.h"
#include "batch/framework/fileio.h"
#include "batch/framework/log.h"
#include "batch/framework/maint.h"
#include "batch/framework/settings.h"
#include "platform/text/text.h"

namespace logbatch {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsNumeric(std::string_view text) {
  const std::string s = text::TrimBlanks(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && Digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && Digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && Digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool IsDigits(std::string_view text) {
  const std::string s = text::TrimBlanks(text);
  if (s.empty()) return false;
  for (char c : s)
    if (!Digit(c)) return false;
  return true;
}

bool AddDays(const bat::Date& d, long long days, bat::Date& out) {
  std::string ymd;
  if (!text::AddDaysYmd(bat::Bat_FormatYmd(d), days, ymd) || ymd.compare(0, 4, "0000") == 0) {
    return false;
  }
  return bat::Bat_ParseDate(ymd, out);
}

std::string ErrDescription(const std::string& standardText) {
  const std::string head = "エラー番号 ";
  if (standardText.compare(0, head.size(), head) != 0) return standardText;
  size_t space = standardText.find(' ', head.size());
  return space == std::string::npos ? standardText : standardText.substr(space + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void RollbackLogged() {
  std::string errText;
  if (bat::Bat_funRollbackTrans(bat::gobjConnection, errText) != bat::kOk) {
    bat::Bat_subLogError(errText);
    bat::Bat_subLogError(bat::msg::kFatal);
  }
}

std::int16_t PutRunStatus(std::int16_t status) {
  if (bat::Maint_funPutResultFlag(status) == bat::kOk) return status;
  bat::Bat_subLogError("処理フラグファイル更新でエラーが発生しました。処理を終了します。");
  return kRunFailed;
}

std::string PendingMarkKey(const std::string& backupPath) {
  const size_t slash = backupPath.find_last_of('/');
  return "pending " + (slash == std::string::npos ? backupPath : backupPath.substr(slash + 1));
}

bool PendingStart(const std::string& backupPath, size_t size, size_t& start, std::string& errText) {
  start = size;
  std::string text;
  bool found = false;
  if (bat::Bat_funGetMark(PendingMarkKey(backupPath), text, found, errText) != bat::kOk) return false;
  text = text::TrimBlanks(text);
  if (!found || text.empty() || text.size() > 18 || !IsDigits(text)) return true;
  const unsigned long long mark = std::stoull(text);
  if (mark <= size) start = size_t(mark);
  return true;
}

bool MarkPending(const std::string& backupPath, size_t start, std::string& errText) {
  return bat::Bat_funPutMark(PendingMarkKey(backupPath), std::to_string(start), errText) == bat::kOk;
}

bat::Statement ClearPendingStatement(const std::string& backupPath) {
  return bat::Bat_MarkDropStatement(PendingMarkKey(backupPath));
}

}  // namespace logbatch
