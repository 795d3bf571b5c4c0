/*
 * Builds the administrators' recipient list from the database and mails them the current day's
 * error lines from the daily log. The two halves meet in gstrMailTo: Bat_funGetAdminAddress must
 * have filled it before Bat_funSendErrLogMail passes it on. User ids are checked one by one on the
 * way into that list, so the send functions take the recipients as they come. The sending side
 * reads the log, filters and cuts its lines into a body, and calls the mail component only when
 * something is left.
 */
#include "batch/framework/errmail.h"

#include <exception>
#include <string_view>
#include <vector>

#include "batch/framework/config.h"
#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errors.h"
#include "batch/framework/fileio.h"
#include "batch/framework/log.h"
#include "batch/framework/settings.h"
#include "platform/mail/mail.h"
#include "platform/text/text.h"

namespace bat {

std::string gstrMailTo;

namespace {

constexpr const char* kBodyHeader = "警告　エラー発生　　　以下はエラーメッセージ";
constexpr size_t kPieceChars = 80;

// Splits UTF-8 text into pieces of at most n characters.
std::vector<std::string> Pieces(const std::string& s, size_t n) {
  std::vector<std::string> out;
  std::string cur;
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character, so a cut never falls inside a well-formed
    // one; a stray continuation byte counts as one character.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // A character broken off at the end of the text is taken with the bytes that exist, which
    // keeps i within s.
    if (i + len > s.size()) len = s.size() - i;
    // Flushing before the append means a full piece waits for a further character: 80 characters
    // give one piece, 161 give pieces of 80, 80 and 1.
    if (chars == n) {
      out.push_back(cur);
      cur.clear();
      chars = 0;
    }
    cur.append(s, i, len);
    ++chars;
    i += len;
  }
  out.push_back(cur);
  return out;
}

// Compares the second and third comma-separated fields with the run date and "9". A line with
// fewer than two commas, or a date that does not parse, is passed over silently.
bool Qualifies(const std::string& line, const Date& today) {
  size_t c1 = line.find(',');
  if (c1 == std::string::npos) return false;
  size_t c2 = line.find(',', c1 + 1);
  if (c2 == std::string::npos) return false;
  size_t c3 = line.find(',', c2 + 1);
  Date d;
  if (!Bat_ParseDate(line.substr(c1 + 1, c2 - c1 - 1), d) || !(d == today)) return false;
  // The third field may be the last one; without a third comma it runs to the end of the line.
  std::string code =
      line.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
  return text::TrimSpaces(code) == "9";
}

}  // namespace

std::string Bat_strPlainMailAddress(const std::string& userId, const std::string& domain) {
  static const std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~.";
  if (userId.empty()) return "";
  for (unsigned char c : userId) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Bytes of 0x80 and above match neither test, so an id with any non-ASCII character is refused
    // as a whole.
    if (!letterOrDigit && kSpecials.find(char(c)) == std::string_view::npos) return "";
  }
  std::string address = Bat_strMailAddress(userId, domain);
  return mail::IsSafeAddress(address) ? address : "";
}

std::string Bat_strUserMailAddress(const std::string& userId) {
  // Trimming serves only this blank test. The id goes on untrimmed, so one with a space at either
  // end is refused and logged below.
  if (text::TrimSpaces(userId).empty()) return "";
  std::string address = Bat_strPlainMailAddress(userId, gSettings.domainName);
  if (address.empty()) {
    Bat_subLogError("送信先のアドレスが不正なため除外しました。(" +
                    Bat_strMailAddress(userId, gSettings.domainName) + ")");
  }
  return address;
}

std::int16_t Bat_funGetAdminAddress(bool logQueryErrors) {
  const std::string today = Bat_strRunYmd();
  Statement query(
      "SELECT USER_ID FROM T_SECMEMBER WHERE SEC_CD = ? AND ST_YMD <= ? AND ED_YMD >= ? "
      "ORDER BY USER_ID",
      {std::string("ADMN"), today, today});
  odbc::Recordset rs;
  std::string errText;
  // A failed query always logs the fetch message; without logQueryErrors its own text is dropped
  // unless it tells of a lock wait.
  if (Bat_funRsOpen(query, gobjConnection, rs, errText) != kOk) {
    // A lock wait is told whoever reads the list.
    const std::string lockWait = Bat_LockWaitWords(errText);
    if (logQueryErrors)
      Bat_subLogError(errText);
    else if (!lockWait.empty())
      Bat_subLogError(lockWait);
    Bat_subLogError(msg::kDbFetchFailed);
    return kFailed;
  }
  std::vector<std::string> addresses;
  for (;;) {
    std::vector<std::string> values(1);
    std::int16_t end = 0;
    if (Bat_funRsFetch(rs, {"USER_ID"}, values, end, errText) != kOk) {
      Bat_subLogError(errText);
      if (logQueryErrors) Bat_subLogError(msg::kDbFetchFailed);
      return kFailed;
    }
    if (end == 1) break;
    std::string address = Bat_strUserMailAddress(values[0]);
    // A refused id costs only its own entry; the rest of the list is still used.
    if (!address.empty()) addresses.push_back(address);
  }
  Bat_funRsClose(rs, errText);
  if (addresses.empty()) {
    Bat_subLogError(msg::kNoAddress);
    return kFailed;
  }
  // The global is assigned only once the whole list has been read, so every failure above leaves
  // its earlier value in place. Two members give "bcc", tab, first address, tab, second address.
  gstrMailTo = "bcc";
  for (const auto& a : addresses) gstrMailTo += "\t" + a;
  return kOk;
}

std::int16_t Bat_funMakeErrMailBody(std::string& body) {
  body.clear();
  std::string bytes, errText;
  // A link at the daily log's name is not the log: what it points to is never mailed.
  if (!fileio::ReadAll(Bat_strLogPath(), bytes, errText, /*followLink=*/false)) {
    Bat_subLogError(errText);
    return kFailed;
  }
  const Date& today = Bat_RunDate();
  std::string lines;
  for (const std::string& line : text::SplitLines(text::DecodeFileText(bytes))) {
    if (!Qualifies(line, today)) continue;
    for (const std::string& piece : Pieces(line, kPieceChars)) lines += piece + "\r\n";
  }
  // Success with an empty body is how the caller learns that there is nothing to send.
  if (lines.empty()) return kOk;
  body = std::string(kBodyHeader) + "\r\n" + std::string(71, '-') + "\r\n" + lines;
  return kOk;
}

std::int16_t Bat_funSendErrLogMail(const std::string& subject, MailHandOver how) {
  std::string body;
  if (Bat_funMakeErrMailBody(body) != kOk) return kFailed;
  if (body.empty()) return kOk;
  std::string errText;
  std::int16_t rc =
      how == MailHandOver::PerCommaElement
          ? Bat_funSendMail(gSettings.svName, gstrMailTo, gstrMailFrom, subject, body, "", errText)
          : Bat_funSendMailOnce(gSettings.svName, gstrMailTo, gstrMailFrom, subject, body, "",
                                errText);
  if (rc == kOk) return kOk;
  Bat_subLogError(errText);
  Bat_subLogError(msg::kMailFailed);
  return kFailed;
}

std::int16_t Bat_funSendMailOnce(const std::string& server, const std::string& recipients,
                                 const std::string& sender, const std::string& subject,
                                 const std::string& body, const std::string& attachments,
                                 std::string& errText) {
  try {
    // The component reports failure through a non-empty answer, and an exception is turned into
    // the same form below, so callers have one error path.
    errText = mail::SendMail(server, recipients, sender, subject, body, attachments);
    return errText.empty() ? kOk : kFailed;
  } catch (const std::exception& e) {
    errText = Bat_StdErrText(kErrIo, e.what());
    return kFailed;
  }
}

// Elements sent before a failure stay sent. Tabs do not split: a "bcc" list without a comma goes
// out in a single call. For "a,b" the first pass sends "a" and moves start to 2, the second finds
// no comma, sends "b" and ends.
std::int16_t Bat_funSendMail(const std::string& server, const std::string& recipients,
                             const std::string& sender, const std::string& subject,
                             const std::string& body, const std::string& attachments,
                             std::string& errText) {
  size_t start = 0;
  for (;;) {
    size_t comma = recipients.find(',', start);
    std::string part =
        recipients.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (Bat_funSendMailOnce(server, part, sender, subject, body, attachments, errText) != kOk)
      return kFailed;
    if (comma == std::string::npos) return kOk;
    start = comma + 1;
  }
}

}  // namespace bat
