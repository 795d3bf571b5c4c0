#include "batch/reservation/book.h"

#include <exception>

#include "batch/framework/config.h"
#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errmail.h"
#include "batch/framework/errors.h"
#include "batch/framework/flag.h"
#include "batch/framework/lock.h"
#include "batch/framework/log.h"
#include "batch/framework/settings.h"
#include "batch/framework/values.h"
#include "platform/text/text.h"

namespace rsvbatch {

using bat::kFailed;
using bat::kOk;
using bat::Statement;

BookSettings gBook;

namespace {

const char* const kMsgEditFailed = "データ編集に失敗しました。";
const char* const kMsgWriteFailed = "データ作成に失敗しました。";

std::vector<std::string> KeysWith(std::initializer_list<const char*> own) {
  std::vector<std::string> keys = bat::kCommonKeys;
  keys.insert(keys.end(), own.begin(), own.end());
  return keys;
}

// The family's configuration step: every key, the 16-bit settings checked, then the common
// settings stored and the sender given its display name.
std::int16_t ReadBookConfig(const std::vector<std::string>& keys, const std::string& titleKey) {
  bat::ConfigValues values;
  if (bat::Bat_funReadConfigKeys(keys, values) != kOk) return kFailed;
  BookSettings s;
  for (auto [key, slot] : {std::pair{"SYORI_DAY", &s.syoriDay},
                           std::pair{"MailSend_App", &s.mailSendApp},
                           std::pair{"MailSend_Rsv", &s.mailSendRsv}}) {
    if (values.count(key) && bat::Bat_funStoreInt16Setting(values, key, *slot) != kOk)
      return kFailed;
  }
  if (bat::Bat_funStoreCommonSettings(values) != kOk) return kFailed;
  s.mailTitle = values[titleKey];
  gBook = s;
  bat::gstrMailFrom = s.mailTitle + "<" + bat::gstrMailFrom + ">";
  return kOk;
}

// Logs a failure that the old runtime raised as an error, with its standard error text.
std::int16_t LogFault(const std::exception& e) {
  if (auto* f = dynamic_cast<const RuntimeFault*>(&e))
    bat::Bat_subLogError(bat::Bat_RuntimeErrText(f->code()));
  else
    bat::Bat_subLogError(bat::Bat_StdErrText(bat::kErrIo, e.what()));
  return kFailed;
}

// Runs a query on the batch connection; a query that cannot be opened is logged with the
// stage's message only, after the words of a lock wait when that was the cause.
bool OpenQuery(const Statement& query, odbc::Recordset& rs) {
  std::string errText;
  if (bat::Bat_funRsOpen(query, bat::gobjConnection, rs, errText) != kOk) {
    const std::string lockWait = bat::Bat_LockWaitWords(errText);
    if (!lockWait.empty()) bat::Bat_subLogError(lockWait);
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return false;
  }
  return true;
}

// Reads every row of an open query: row(values) for each. A failed fetch is logged.
template <typename OnRow>
bool FetchAll(odbc::Recordset& rs, const std::vector<std::string>& fields, OnRow onRow) {
  std::string errText;
  for (;;) {
    std::vector<std::string> values(fields.size());
    std::int16_t end = 0;
    if (bat::Bat_funRsFetch(rs, fields, values, end, errText) != kOk) {
      bat::Bat_subLogError(errText);
      return false;
    }
    if (end == 1) break;
    onRow(values);
  }
  if (bat::Bat_funRsClose(rs, errText) != kOk) {
    bat::Bat_subLogError(errText);
    return false;
  }
  return true;
}

std::string ShiftedYmd(int days) {
  std::string out;
  text::AddDaysYmd(bat::Bat_FormatYmd(bat::Bat_RunDate()), days, out);
  return out;
}

bool MailSwitchOn() { return bat::Bat_Val(bat::gSettings.sendmailService) == 1; }

// Hands one mail to the mail component; a refused mail is logged with the component's answer
// and "メール送信ができません。". False when it was not sent.
bool SendOne(const std::string& mailTo, const MailText& mail) {
  bat::gstrMailTo = mailTo;
  std::string errText;
  if (bat::Bat_funSendMailOnce(bat::gSettings.svName, bat::gstrMailTo, bat::gstrMailFrom,
                               mail.subject, mail.body, "", errText) != kOk) {
    bat::Bat_subLogError(errText);
    bat::Bat_subLogError(bat::msg::kMailFailed);
    return false;
  }
  return true;
}

// A result mail that did not go out: the decision is written and no later run sends it, so the
// line names everything the operator needs to tell the reserver by other means (the
// reservation, its facility and period, the outcome as the mail's subject, the reserver and
// the address). Counted, so that the run's exit status says not everything was sent.
void LogUnsentResult(const ReserveRow& r, const std::string& address, const MailText& mail) {
  bat::Bat_subLogError("結果メール未送信: 予約 " + r.nendo + "-" + r.recNo + " " +
                       r.shisetsuName + " " + r.stYmd + " " + r.stTime + "-" + r.edYmd + " " +
                       r.edTime + " の「" + mail.subject + "」を " + r.nameKj + " (" +
                       address + ") に送れませんでした。判定は登録済みです。");
  bat::Bat_NoteMailNotSent();
}

// The reservation's columns bramo00 decides and mails from; a WHERE clause follows.
constexpr const char* kReserveColumns =
    "SELECT T_USER.USER_ID, T_USER.NAME_KJ, SHISETSU_MST.SHISETSU_CD, "
    "SHISETSU_MST.SHISETSU_NAME, RESERVE_INFO.ST_YMD, RESERVE_INFO.ST_TIME, "
    "RESERVE_INFO.ED_YMD, RESERVE_INFO.ED_TIME, RESERVE_INFO.NENDO, RESERVE_INFO.REC_NO, "
    "RESERVE_INFO.STATUS, RESERVE_INFO.MOKUTEKI, T_USER.MAIL_USE_FLG, "
    "SHISETSU_MST.APPROVE_CONF "
    "FROM RESERVE_INFO "
    "JOIN SHISETSU_MST ON SHISETSU_MST.SHISETSU_CD = RESERVE_INFO.SHISETSU_CD "
    "JOIN T_USER ON T_USER.USER_ID = RESERVE_INFO.USER_ID ";

// Appends the rows of a query on kReserveColumns, undecided. False after logging.
bool FetchReserveRows(const Statement& query, std::vector<ReserveRow>& rows) {
  odbc::Recordset rs;
  if (!OpenQuery(query, rs)) return false;
  static const std::vector<std::string> kFields = {
      "USER_ID", "NAME_KJ", "SHISETSU_CD", "SHISETSU_NAME", "ST_YMD",       "ST_TIME",
      "ED_YMD",  "ED_TIME", "NENDO",       "REC_NO",        "STATUS",       "MOKUTEKI",
      "MAIL_USE_FLG", "APPROVE_CONF"};
  return FetchAll(rs, kFields, [&](const std::vector<std::string>& v) {
    ReserveRow r;
    r.userId = v[0];
    r.nameKj = v[1];
    r.shisetsuCd = v[2];
    r.shisetsuName = v[3];
    r.stYmd = v[4];
    r.stTime = v[5];
    r.edYmd = v[6];
    r.edTime = v[7];
    r.nendo = v[8];
    r.recNo = v[9];
    r.status = v[10].empty() ? kWaiting : v[10];
    r.mokuteki = v[11];
    r.mailUseFlg = v[12];
    r.approveConf = v[13];
    r.fetchedStatus = r.status;
    rows.push_back(std::move(r));
  });
}

// A result mail owed for a written decision is recorded in BATCH_MARK in the decision's own
// transaction, under the reservation's year and number, with the outcome as its value; it is
// dropped once the mail is sent or named in a "結果メール未送信" line. A run stopped in
// between (killed, the machine shut down) so leaves the mark, and the next bramo00 sends it.
const std::string kPendingMailPrefix = "bramo00 result mail\t";

std::string PendingMailKey(const ReserveRow& r) {
  return kPendingMailPrefix + r.nendo + "\t" + r.recNo;
}

// Drops a row's pending-mail mark on its own (the mail is sent or named). A failure is logged
// and does not fail the run: the next run then sends that mail once more.
void DropPendingMail(const ReserveRow& r) {
  std::string errText;
  if (bat::Bat_funDropMark(PendingMailKey(r), errText) != kOk) bat::Bat_subLogError(errText);
}

// Sends mails[i] for every row written (or, when send is false, names it as not sent), then
// drops its pending-mail mark; the mails not sent are counted in a last line, with `unsent`
// named before.
void SettleMails(const std::vector<ReserveRow>& rows,
                 const std::vector<std::optional<MailText>>& mails,
                 const std::vector<bool>& written, bool send, long unsent) {
  for (size_t i = 0; i < rows.size() && i < mails.size() && i < written.size(); ++i) {
    if (!mails[i] || !written[i]) continue;
    // A reserver whose id makes no plain address is told nothing; the refusal is logged.
    if (rows[i].mailTarget == "bcc\t") {
      bat::Bat_strUserMailAddress(rows[i].userId);
      LogUnsentResult(rows[i], rows[i].userId, *mails[i]);
      ++unsent;
    } else if (!send || !SendOne(rows[i].mailTarget, *mails[i])) {
      LogUnsentResult(rows[i], rows[i].mailTarget.substr(rows[i].mailTarget.find('\t') + 1),
                      *mails[i]);
      ++unsent;
    }
    DropPendingMail(rows[i]);
  }
  if (unsent > 0)
    bat::Bat_subLogError("結果メール " + std::to_string(unsent) +
                         " 件を送信できませんでした。各行の利用者に結果を知らせてください。");
}

}  // namespace

std::int16_t Book_funGetConfig() {
  return ReadBookConfig(
      KeysWith({"MAIL_APPROVE_TITLE", "SYORI_DAY", "MailSend_App", "MailSend_Rsv"}),
      "MAIL_APPROVE_TITLE");
}

std::int16_t Book_funGetRemindConfig() {
  return ReadBookConfig(KeysWith({"MAIL_DISAPPROVE_TITLE", "SYORI_DAY", "MailSend_App"}),
                        "MAIL_DISAPPROVE_TITLE");
}

std::int16_t Book_funGetErrMailConfig() {
  return ReadBookConfig(KeysWith({"MAIL_APPROVE_TITLE", "SYORI_DAY"}), "MAIL_APPROVE_TITLE");
}

// ---- bramo00 -------------------------------------------------------------------------------

// The days, times and key of a reservation are compared and mailed as numbers: a row with
// anything but digits in one of them could be neither decided nor told. Each such row is named
// (its key, the column and the value as stored) and the run decides nothing. False then.
bool EveryRowReadable(const std::vector<ReserveRow>& rows) {
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  bool ok = true;
  for (const ReserveRow& r : rows) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"ST_YMD", &r.stYmd}, {"ST_TIME", &r.stTime}, {"ED_YMD", &r.edYmd},
        {"ED_TIME", &r.edTime}, {"NENDO", &r.nendo}, {"REC_NO", &r.recNo}};
    for (const auto& [column, value] : fields) {
      if (digits(*value)) continue;
      bat::Bat_subLogError("施設予約に数字でない値があります。(NENDO=" +
                           text::SanitizeForLog(r.nendo) + " REC_NO=" +
                           text::SanitizeForLog(r.recNo) + " SHISETSU_CD=" +
                           text::SanitizeForLog(r.shisetsuCd) + " " + column + "='" +
                           text::SanitizeForLog(*value) + "')");
      ok = false;
    }
  }
  return ok;
}

std::int16_t Book_funGetReserveData(std::vector<ReserveRow>& rows) {
  const std::string day = bat::Bat_strRunYmd();
  // A NULL status is a waiting one; a NULL update kind is no deletion. The facility's flags
  // come with the row (one facility row per code).
  Statement query(
      std::string(kReserveColumns) +
          "WHERE (RESERVE_INFO.ST_YMD = ? OR RESERVE_INFO.ED_YMD = ? "
          "OR (RESERVE_INFO.ST_YMD < ? AND RESERVE_INFO.ED_YMD > ?)) "
          "AND SHISETSU_MST.APPROVE_FLG = '1' "
          "AND SUBSTR(COALESCE(SHISETSU_MST.APPROVE_CONF, ''), 3, 1) <> '0' "
          "AND (COALESCE(RESERVE_INFO.STATUS, '') IN ('', '0') OR (RESERVE_INFO.STATUS = '1' "
          "AND SUBSTR(COALESCE(SHISETSU_MST.APPROVE_CONF, ''), 2, 1) = '0')) "
          "AND COALESCE(RESERVE_INFO.UPD_KBN, '') <> '1' AND RESERVE_INFO.DEL_FLG = '0' "
          "ORDER BY RESERVE_INFO.NENDO, RESERVE_INFO.REC_NO",
      {day, day, day, day});
  if (!FetchReserveRows(query, rows)) return kFailed;
  if (!EveryRowReadable(rows)) return kFailed;
  if (!rows.empty()) Book_subJudgeReserve(rows, bat::gSettings.domainName);
  return kOk;
}

std::int16_t Book_funUpdReserve(const std::vector<ReserveRow>& rows, std::vector<bool>& written,
                               const std::vector<std::optional<MailText>>& mails) {
  const std::string day = bat::Bat_strRunYmd();
  const std::string time = bat::Bat_strNowHms();
  written.assign(rows.size(), false);
  // The row is written only while it still holds the status it was decided from: a decision
  // taken by hand in the meantime stands. One prepared statement per status read.
  const std::string update =
      "UPDATE RESERVE_INFO SET STATUS = ?, APP_KBN = '1', APP_USR = ?, APP_YMD = ?, "
      "APP_HMS = ?, UPD_KBN = '2', UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ? "
      "WHERE NENDO = ? AND REC_NO = ? AND ";
  const std::string fromWaiting = update + "(STATUS IS NULL OR STATUS = '' OR STATUS = '0')";
  const std::string fromApproved = update + "STATUS = '1'";
  odbc::Prepared waitingStmt, approvedStmt;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ReserveRow& r = rows[i];
    if (!r.decided()) continue;
    const bool approved = r.fetchedStatus == kApproved;
    odbc::Prepared& stmt = approved ? approvedStmt : waitingStmt;
    const std::string& sql = approved ? fromApproved : fromWaiting;
    std::string errText;
    if (!stmt.IsOpen() && bat::Bat_funPrepare(sql, bat::gobjConnection, stmt, errText) != kOk) {
      bat::Bat_subLogError(errText);
      return kFailed;
    }
    // A decision that owes a mail records it in the same transaction: the update stays open
    // for the mark (or is rolled back when it matched no row, having changed nothing).
    const bool owesMail = i < mails.size() && mails[i].has_value();
    std::int16_t counter = 0;
    long long changed = -1;
    if (bat::Bat_funExecCommitPrepared(
            stmt, sql, {r.status, kBatchUser, day, time, day, time, kBatchUser, r.nendo, r.recNo},
            bat::gobjConnection, counter, owesMail ? 1 : 0, &changed) != kOk)
      return kFailed;
    if (changed == 0) {
      if (owesMail) {
        std::string errText;
        if (bat::Bat_funRollbackTrans(bat::gobjConnection, errText) != kOk) {
          bat::Bat_subLogError(errText);
          return kFailed;
        }
      }
      bat::Bat_subLog(bat::kCodeWarning, "予約(" + r.nendo + "-" + r.recNo +
                                             ")は判定中に状態が変更されたため更新しませんでした。");
      continue;
    }
    if (owesMail && bat::Bat_funExecCommit(bat::Bat_MarkPutStatement(PendingMailKey(r), r.status),
                                           bat::gobjConnection, counter, 1) != kOk)
      return kFailed;
    written[i] = true;
  }
  return kOk;
}

std::vector<std::optional<MailText>> Book_MakeResultMails(const std::vector<ReserveRow>& rows) {
  std::vector<std::optional<MailText>> mails(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].decided() && rows[i].mailUseFlg != "0") mails[i] = Book_MakeResultMail(rows[i]);
  return mails;
}

std::int16_t Book_funSendResultMail(const std::vector<ReserveRow>& rows,
                                    const std::vector<std::optional<MailText>>& mails,
                                    const std::vector<bool>& written) {
  SettleMails(rows, mails, written, true, 0);
  return kOk;
}

std::int16_t Book_funSendPendingMails() {
  std::vector<std::pair<std::string, std::string>> marks;  // year and number, outcome
  {
    odbc::Recordset rs;
    Statement query("SELECT MARK_KEY, MARK_VALUE FROM BATCH_MARK WHERE SUBSTR(MARK_KEY, 1, " +
                        std::to_string(kPendingMailPrefix.size()) + ") = ? ORDER BY MARK_KEY",
                    {odbc::Param(kPendingMailPrefix)});
    if (!OpenQuery(query, rs)) return kFailed;
    if (!FetchAll(rs, {"MARK_KEY", "MARK_VALUE"}, [&](const std::vector<std::string>& v) {
          marks.emplace_back(v[0].substr(kPendingMailPrefix.size()), v[1]);
        }))
      return kFailed;
  }
  std::vector<ReserveRow> rows;
  long unmade = 0;
  std::vector<std::optional<MailText>> mails;
  for (const auto& [id, outcome] : marks) {
    const size_t tab = id.find('\t');
    ReserveRow asMarked;
    asMarked.nendo = id.substr(0, tab);
    asMarked.recNo = tab == std::string::npos ? "" : id.substr(tab + 1);
    std::vector<ReserveRow> found;
    if (!FetchReserveRows(Statement(std::string(kReserveColumns) +
                                        "WHERE RESERVE_INFO.NENDO = ? AND RESERVE_INFO.REC_NO = ?",
                                    {asMarked.nendo, asMarked.recNo}),
                          found))
      return kFailed;
    // The mail tells the outcome the batch wrote; a reservation changed since (decided again
    // by hand, or gone) is not told it, and the line names it.
    if (found.size() != 1 || found[0].status != outcome) {
      bat::Bat_subLog(bat::kCodeWarning,
                      "予約(" + asMarked.nendo + "-" + asMarked.recNo +
                          ")は判定後に状態が変更されたため結果メールを送りませんでした。");
      DropPendingMail(asMarked);
      continue;
    }
    ReserveRow r = std::move(found[0]);
    if (r.mailUseFlg == "0") {  // the reserver no longer takes mail
      DropPendingMail(r);
      continue;
    }
    r.mailTarget = "bcc\t" + bat::Bat_strPlainMailAddress(r.userId, bat::gSettings.domainName);
    std::optional<MailText> mail;
    try {
      mail = Book_MakeResultMail(r);
    } catch (const std::exception& e) {
      LogFault(e);
    }
    if (!mail) {
      // Its days can no longer be read (changed by hand since): named by the reservation only.
      bat::Bat_subLogError("結果メール未送信: 予約 " + r.nendo + "-" + r.recNo + " " +
                           r.shisetsuName + " の結果メールを作れませんでした。判定は登録済みです。");
      bat::Bat_NoteMailNotSent();
      ++unmade;
      DropPendingMail(r);
      continue;
    }
    rows.push_back(std::move(r));
    mails.push_back(std::move(mail));
  }
  // With mail switched off since the run that decided them, the lines are all there is.
  SettleMails(rows, mails, std::vector<bool>(rows.size(), true),
              MailSwitchOn() && gBook.mailSendRsv == 1, unmade);
  return kOk;
}

std::int16_t Book_funApproveProc() {
  try {
    // Mails a stopped run owed go out first.
    if (Book_funSendPendingMails() != kOk) return kFailed;
    std::vector<ReserveRow> rows;
    if (Book_funGetReserveData(rows) != kOk) {
      bat::Bat_subLogError(kMsgEditFailed);
      return kFailed;
    }
    // The mails are built before anything is written, so a row whose mail cannot be built
    // stops the run with nothing written; they go out only for the rows written.
    const bool mailOn = MailSwitchOn() && gBook.mailSendRsv == 1;
    std::vector<std::optional<MailText>> mails;
    if (mailOn) mails = Book_MakeResultMails(rows);
    std::vector<bool> written;
    const std::int16_t updated = Book_funUpdReserve(rows, written, mails);
    if (updated != kOk) bat::Bat_subLogError(kMsgWriteFailed);
    if (mailOn) Book_funSendResultMail(rows, mails, written);
    return updated;
  } catch (const std::exception& e) {
    return LogFault(e);
  }
}

// ---- bramo01 -------------------------------------------------------------------------------

std::int16_t Book_funGetUnapproved(std::vector<RemindRow>& rows) {
  try {
    Statement query(
        "SELECT T_USER.NAME_KJ, SHISETSU_MST.SHISETSU_NAME, RESERVE_INFO.SHISETSU_CD, "
        "RESERVE_INFO.ST_YMD, RESERVE_INFO.ED_YMD, RESERVE_INFO.ST_TIME, RESERVE_INFO.ED_TIME, "
        "RESERVE_INFO.MOKUTEKI, RESERVE_INFO.NENDO, RESERVE_INFO.REC_NO "
        "FROM RESERVE_INFO "
        "JOIN T_USER ON T_USER.USER_ID = RESERVE_INFO.USER_ID "
        "JOIN SHISETSU_MST ON SHISETSU_MST.SHISETSU_CD = RESERVE_INFO.SHISETSU_CD "
        "WHERE RESERVE_INFO.ST_YMD >= ? AND RESERVE_INFO.ST_YMD <= ? "
        "AND SHISETSU_MST.APPROVE_FLG = '1' AND COALESCE(RESERVE_INFO.STATUS, '') IN ('', '0') "
        "AND COALESCE(RESERVE_INFO.UPD_KBN, '') <> '1' "
        "ORDER BY RESERVE_INFO.ST_YMD, RESERVE_INFO.NENDO, RESERVE_INFO.REC_NO",
        {ShiftedYmd(1), ShiftedYmd(gBook.syoriDay)});
    odbc::Recordset rs;
    if (!OpenQuery(query, rs)) return kFailed;
    static const std::vector<std::string> kFields = {
        "NAME_KJ", "SHISETSU_NAME", "SHISETSU_CD", "ST_YMD", "ED_YMD",
        "ST_TIME", "ED_TIME",       "MOKUTEKI",    "NENDO",  "REC_NO"};
    const bool fetched = FetchAll(rs, kFields, [&](const std::vector<std::string>& v) {
      rows.push_back(RemindRow{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], ""});
    });
    if (!fetched) return kFailed;

    std::int16_t result = kOk;
    for (RemindRow& row : rows) {
      Statement approvers(
          "SELECT RSV_APPROVE_STATUS.USER_ID FROM RSV_APPROVE_STATUS "
          "JOIN T_USER ON T_USER.USER_ID = RSV_APPROVE_STATUS.USER_ID "
          "WHERE RSV_APPROVE_STATUS.NENDO = ? AND RSV_APPROVE_STATUS.REC_NO = ? "
          "AND RSV_APPROVE_STATUS.STATUS = '0' AND COALESCE(T_USER.MAIL_USE_FLG, '') <> '0' "
          "ORDER BY RSV_APPROVE_STATUS.USER_ID",
          {row.nendo, row.recNo});
      odbc::Recordset ars;
      if (!OpenQuery(approvers, ars)) return kFailed;
      bool anyApprover = false;
      std::string addresses;
      const bool listed = FetchAll(ars, {"USER_ID"}, [&](const std::vector<std::string>& v) {
        anyApprover = true;
        const std::string address = bat::Bat_strUserMailAddress(v[0]);
        if (!address.empty()) addresses += "\t" + address;
      });
      if (!listed) return kFailed;
      row.mailTo = "bcc" + (addresses.empty() ? std::string("\t") : addresses);
      if (addresses.empty()) {
        const char* what = anyApprover ? "」の送信先のアドレスを取得できません。（"
                                       : "」の承認情報を取得できません。（";
        bat::Bat_subLogError("「" + row.shisetsuName + what + row.stYmd + "-" + row.stTime + "）");
        result = -2;
      }
    }
    return result;
  } catch (const std::exception& e) {
    return LogFault(e);
  }
}

std::int16_t Book_funSendRemindMail(const std::vector<RemindRow>& rows) {
  for (const RemindRow& row : rows) {
    if (row.mailTo.empty() || row.mailTo == "bcc\t") continue;
    try {
      static_cast<void>(SendOne(row.mailTo, Book_MakeRemindMail(row)));
    } catch (const std::exception& e) {
      // A reminder whose days cannot be read is not sent; the others still go out.
      LogFault(e);
      bat::Bat_subLogError(bat::msg::kMailFailed);
    }
  }
  return kOk;
}

std::int16_t Book_funRemindMain() {
  std::int16_t status = kOk;
  if (Book_funGetRemindConfig() != kOk) status = bat::kConfigFailed;
  if (status == kOk && bat::Bat_funTakeRunLock() != kOk) status = bat::kNotStarted;
  // The flag says the run is under way until its result replaces that.
  if (status == kOk && bat::Bat_funMarkRunning() != kOk) status = kFailed;
  if (status == kOk && bat::Bat_Val(bat::gSettings.sendmailService) == 0) status = kFailed;
  bool connected = false;
  if (status == kOk) {
    if (bat::Bat_funConnect() == kOk)
      connected = true;
    else
      status = kFailed;
  }
  std::vector<RemindRow> rows;
  if (status == kOk) {
    const std::int16_t r = Book_funGetUnapproved(rows);
    if (r != kOk) status = r == -2 ? std::int16_t(-2) : kFailed;
  }
  if (connected) bat::Bat_funDisconnect();
  if ((status == kOk || status == -2) && gBook.mailSendApp == 1 &&
      Book_funSendRemindMail(rows) != kOk)
    status = kFailed;
  if (status != bat::kConfigFailed && status != bat::kNotStarted &&
      bat::Bat_funPutResultFlag(status) != kOk)
    status = kFailed;
  if (status == kOk) bat::Bat_subLog(bat::kCodeOk, bat::msg::kNormalEnd);
  return status;
}

}  // namespace rsvbatch
