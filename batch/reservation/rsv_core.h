// The parts of the reservation and presence batches that need no database: the reservation
// decision over the day's working table, the texts of the result and reminder mails, and the
// presence board's times within the day and place escaping. The programs (book.h, pres.h) put
// them together with the batch framework.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "batch/framework/errors.h"

namespace rsvbatch {

// A value that the decision or a mail text cannot read (a day or a key that is not made of
// digits). The work step that catches it logs the standard error text of `code` and fails.
class RuntimeFault : public std::exception {
 public:
  explicit RuntimeFault(bat::RuntimeError code) : code_(code) {}
  bat::RuntimeError code() const { return code_; }
  const char* what() const noexcept override { return "runtime fault"; }

 private:
  bat::RuntimeError code_;
};

// Reservation statuses.
inline constexpr const char* kWaiting = "0";
inline constexpr const char* kApproved = "1";
inline constexpr const char* kRejected = "2";

// One reservation of the run day as bramo00 fetched it (the working table's row).
struct ReserveRow {
  std::string userId;
  std::string nameKj;
  std::string shisetsuCd;    // the facility master's code
  std::string shisetsuName;
  std::string stYmd;
  std::string stTime;
  std::string edYmd;
  std::string edTime;
  std::string nendo;
  std::string recNo;
  std::string status;        // working status "0", "1" or "2" (fetched NULL or "" reads "0")
  std::string mokuteki;
  std::string approveConf;   // the facility's decision flags
  std::string mailTarget;    // "bcc", tab, the reserver's address once the row is decided
                             // (only "bcc", tab when the user id is no plain local part)
  std::string mailUseFlg;
  std::string fetchedStatus; // the status as fetched ("0" or "1"): the update writes only
                             // while the row still holds it
  bool decided() const { return !mailTarget.empty(); }
};

// Decides the rows in place, by each facility's flags (second and third character of
// approveConf): "0","2" overlap and first-come order, approved reservations keeping their time;
// "1","1" approve everything; anything else decides nothing. Decided rows get their status and
// the mail target "bcc\t" + the reserver's address at domain (Bat_strPlainMailAddress: none
// for a user id that is not a plain local part). Start and end
// are day and time read as one decimal number, the order key NENDO and REC_NO read the same way,
// compared as numbers of any length. Throws RuntimeFault (type mismatch) for a start, end or key
// that is not made of digits at a facility that decides by overlap.
void Book_subJudgeReserve(std::vector<ReserveRow>& rows, const std::string& domain);

// -1, 0 or 1 as the digit texts a and b compare as whole numbers (leading zeros do not count).
// Throws RuntimeFault when either is empty or holds anything but digits.
int CompareDecimal(const std::string& a, const std::string& b);

// The mail's period line: "期　間　：　2004年5月12日(水) 9:00 ～ 17:30" for one day, or with the
// end day's date and weekday ("～ 2004年5月14日 (金) 12:00") for several. Throws RuntimeFault
// when a day's year, month or day part is not made of digits.
std::string Book_strPeriodLine(const std::string& stYmd, const std::string& stTime,
                               const std::string& edYmd, const std::string& edTime);

// The stored purpose for a mail: &rsquo; &quot; <BR> &lt; &gt; undone (in this order); nothing
// else is decoded.
std::string Book_strCleanPurpose(const std::string& mokuteki);

struct MailText {
  std::string subject;
  std::string body;  // CRLF line ends, none after the last line
};

// The result mail of a decided reservation, by its working status.
MailText Book_MakeResultMail(const ReserveRow& row);

// The reminder to the approvers of a waiting reservation.
struct RemindRow {
  std::string nameKj;        // the reserver
  std::string shisetsuName;
  std::string shisetsuCd;
  std::string stYmd;
  std::string edYmd;
  std::string stTime;
  std::string edTime;
  std::string mokuteki;
  std::string nendo;
  std::string recNo;
  std::string mailTo;        // "bcc", tab, the approvers' addresses separated by tabs
};
MailText Book_MakeRemindMail(const RemindRow& row);

// The presence board's start and end within the day: "0000" for an entry that began before day,
// "9999" for one that ends after it, the entry's own times otherwise (days compared as text).
void Pres_subGetTimeRange(const std::string& stYmd, const std::string& edYmd,
                          const std::string& stTime, const std::string& edTime,
                          const std::string& day, std::string& stHm, std::string& edHm);

// The place as the groupware's pages store free text: < > " ' as &lt; &gt; &quot; &rsquo;
// ("&" stays as it is).
std::string Pres_strEscapePlace(const std::string& place);

// Replaces every occurrence of from by to, left to right.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to);

}  // namespace rsvbatch
