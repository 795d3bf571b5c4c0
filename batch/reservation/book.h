// The facility-reservation family, all three reading "bramo_conf.ini":
//   bramo00  decides the run day's reservations at facilities that need approval, writes each
//            decision and mails the reserver the outcome that the database now holds
//   bramo01  reminds the approvers who have not acted on reservations of the coming days
//   bramo02  mails the family's error lines of the day to the administrators
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/reservation/rsv_core.h"

namespace rsvbatch {

// The family's own settings.
struct BookSettings {
  std::string mailTitle;         // MAIL_APPROVE_TITLE (bramo00, bramo02) or MAIL_DISAPPROVE_TITLE
  std::int16_t syoriDay = 0;     // SYORI_DAY: days ahead that bramo01 reminds of
  std::int16_t mailSendApp = 0;  // MailSend_App: 1 sends the reminders
  std::int16_t mailSendRsv = 0;  // MailSend_Rsv: 1 sends the result mails
};
extern BookSettings gBook;

// The user that the batches write as the deciding and updating user.
inline constexpr const char* kBatchUser = "morvel";

// Configuration steps: the thirteen common keys, then the program's own (bramo00:
// MAIL_APPROVE_TITLE, SYORI_DAY, MailSend_App, MailSend_Rsv; bramo01: MAIL_DISAPPROVE_TITLE,
// SYORI_DAY, MailSend_App; bramo02: MAIL_APPROVE_TITLE, SYORI_DAY). The 16-bit settings must be
// whole numbers in range. The sender becomes the title followed by the address in "<" ">".
std::int16_t Book_funGetConfig();
std::int16_t Book_funGetRemindConfig();
std::int16_t Book_funGetErrMailConfig();

// bramo00's work step: first the result mails a stopped run still owes
// (Book_funSendPendingMails), then fetch and decide, write every decided row, then mail the
// rows written (when SENDMAIL_SERVICE and MailSend_Rsv are 1). 0 or -1 after logging.
std::int16_t Book_funApproveProc();

// The result mails still owed for decisions written earlier (each recorded with its decision,
// dropped once sent or named): each goes out as Book_funSendResultMail sends, or is named in
// its "結果メール未送信" line when mail is switched off now; a reservation whose status no
// longer is the outcome written (changed by hand since, or gone) gets no mail and a warning
// line (code "5") names it. -1 (logged) when the owed mails cannot be read.
std::int16_t Book_funSendPendingMails();

// The day's reservations (touching the run day, waiting, or approved where the facility keeps
// approved ones in the decision), decided by Book_subJudgeReserve.
std::int16_t Book_funGetReserveData(std::vector<ReserveRow>& rows);

// Writes every decided row, each in a transaction of its own, only while the row still holds
// the status it was fetched with; a row with a mail in mails records in the same transaction
// that its mail is owed. written[i] tells whether row i was written. -1 at the first failing
// statement (rows before it stay written, rows after it are not touched).
std::int16_t Book_funUpdReserve(const std::vector<ReserveRow>& rows, std::vector<bool>& written,
                                const std::vector<std::optional<MailText>>& mails);

// The result mails of rows that are decided, were written and whose reserver takes mail,
// built before anything is written (a day that is not made of digits throws RuntimeFault).
std::vector<std::optional<MailText>> Book_MakeResultMails(const std::vector<ReserveRow>& rows);
// Sends mails[i] for every row written; a failed send logs the answer and
// "メール送信ができません。" and the others still go out; a reserver whose id is no plain
// local part gets no mail and the refusal is logged. Every mail not sent is then named in a
// line of its own ("結果メール未送信: ...": reservation, facility, period, subject, reserver,
// address), a last line counts them, and the run's exit status says so (Bat_NoteMailNotSent).
// A mail sent or named is no longer owed (its record is dropped). Always 0: the decisions stand.
std::int16_t Book_funSendResultMail(const std::vector<ReserveRow>& rows,
                                    const std::vector<std::optional<MailText>>& mails,
                                    const std::vector<bool>& written);

// bramo01: its own flow (configuration, run lock, mail switch, connect, reminders read,
// disconnect, mails, flag 0, -1 or -2, final line only on 0). Returns the run status.
std::int16_t Book_funRemindMain();
// Waiting reservations beginning from tomorrow to the run day + SYORI_DAY, with the approvers
// who have not acted. 0, -2 when a reservation has no approver address (logged), -1 on failure.
std::int16_t Book_funGetUnapproved(std::vector<RemindRow>& rows);
// One reminder per reservation with approvers, in blind copy. Always 0.
std::int16_t Book_funSendRemindMail(const std::vector<RemindRow>& rows);

}  // namespace rsvbatch
