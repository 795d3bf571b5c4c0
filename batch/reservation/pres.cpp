#include "batch/reservation/pres.h"

#include <exception>

#include "batch/framework/config.h"
#include "batch/framework/dates.h"
#include "batch/framework/db.h"
#include "batch/framework/errors.h"
#include "batch/framework/log.h"
#include "batch/reservation/book.h"
#include "batch/reservation/rsv_core.h"

namespace rsvbatch {

using bat::kFailed;
using bat::kOk;
using bat::Statement;

namespace {

const char* const kMsgUpdateFailed = "ＤＢの更新に失敗しました。";
const char* const kMsgWriteFailed = "データ作成に失敗しました。";
const char* const kMsgReadFailed = "ＤＢからデータの取得に失敗しました。";
const char* const kMsgEditFailed = "データ編集に失敗しました。";

// The place as the groupware stores free text (Pres_strEscapePlace in SQL); no replacement
// holds a replaced character, so their order does not matter.
std::string EscapedPlace() {
  std::string sql = "COALESCE(SCHEDULE_INFO.BASYO, '')";
  for (const char* pair : {"'<', '&lt;'", "'>', '&gt;'", "'\"', '&quot;'", "'''', '&rsquo;'"})
    sql = "REPLACE(" + sql + ", " + pair + ")";
  return sql;
}

// A bound text of the board's own, typed so that PostgreSQL need not guess it.
std::string Text(int size) { return "CAST(? AS VARCHAR(" + std::to_string(size) + "))"; }

}  // namespace

std::int16_t Pres_funGetConfig() {
  bat::ConfigValues values;
  return bat::Bat_funReadConfig(
      {"DB_TYPE", "LOCAL_DB_DSN", "LOCAL_DB_USER", "LOCAL_DB_PASSWORD", "FLAG_FILE_PATH",
       "FLAG_FILE_NAME", "LOG_FILE_PATH", "LOG_FILE_HEADNAME", "INPUT_FILE_PATH",
       "INPUT_FILE_NAME01", "OUTPUT_FILE_PATH", "OUTPUT_FILE_NAME01", "SENDMAIL_SERVICE",
       "SV_NAME", "DOMAIN_NAME", "MAIL_FROM", "COMMIT_TIMING_COUNT"},
      values);
}

std::int16_t Pres_funClearZaiseki() {
  try {
    std::int16_t counter = 0;
    if (bat::Bat_funExecCommit("DELETE FROM ZAISEKI_INFO", bat::gobjConnection, counter, 0) !=
        kOk) {
      bat::Bat_subLogError(kMsgUpdateFailed);
      return kFailed;
    }
    return kOk;
  } catch (const std::exception& e) {
    bat::Bat_subLogError(bat::Bat_StdErrText(bat::kErrIo, e.what()));
    return kFailed;
  }
}

std::int16_t Pres_funMakeZaiseki() {
  try {
    // One day for the whole run: the times within the day and the stamps agree even when the
    // run passes midnight.
    const std::string day = bat::Bat_strRunYmd();
    const std::string workTime = bat::Bat_strNowHms();
    // The board's rows as the schedules give them; one statement reads and inserts them all.
    const Statement read(
        "SELECT COALESCE(SCHEDULE_INFO.REC_NO, ''), " + Text(10) + ", '1', "
        "COALESCE(SCHEDULE_INFO.SYOKUIN_CD, ''), COALESCE(ZAI_TAIYOU_TBL.ZAI_STATE_CD, ''), "
        "CASE WHEN SCHEDULE_INFO.ST_YMD < ? THEN '0000' "
        "ELSE COALESCE(SCHEDULE_INFO.ST_TIME, '') END, "
        "CASE WHEN SCHEDULE_INFO.ED_YMD > ? THEN '9999' "
        "ELSE COALESCE(SCHEDULE_INFO.ED_TIME, '') END, " +
            EscapedPlace() + ", '3', " + Text(10) + ", " + Text(10) + ", " + Text(40) +
            " FROM SCHEDULE_INFO JOIN ZAI_TAIYOU_TBL "
            "ON ZAI_TAIYOU_TBL.TEKIYOU_CD = SCHEDULE_INFO.TEKIYOU_CD "
            "WHERE SCHEDULE_INFO.ST_YMD <= ? AND SCHEDULE_INFO.ED_YMD >= ? "
            "AND SCHEDULE_INFO.KOUKAI_KUBUN = '1' AND SCHEDULE_INFO.DATA_KUBUN = '1' "
            "AND COALESCE(SCHEDULE_INFO.sakujyo_flg, '') <> '1' "
            "ORDER BY SCHEDULE_INFO.SYOKUIN_CD, SCHEDULE_INFO.ST_YMD, SCHEDULE_INFO.ED_YMD",
        {day, day, day, day, workTime, std::string(kBatchUser), day, day});
    const Statement fill(
        "INSERT INTO ZAISEKI_INFO (REC_NO, YMD, DATA_KBN, USER_ID, ZAI_STATE_CD, ST_HM, ED_HM, "
        "BASYO, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) " + read.sql,
        read.params);
    // The clearing opens the transaction, the fill commits it.
    std::int16_t counter = 0;
    if (bat::Bat_funExecCommit("DELETE FROM ZAISEKI_INFO", bat::gobjConnection, counter, 1) !=
        kOk) {
      bat::Bat_subLogError(kMsgUpdateFailed);
      return kFailed;
    }
    std::string errText;
    const bool filled = bat::Bat_funExecSql(fill, bat::gobjConnection, errText) == kOk;
    if (filled && bat::Bat_funCommitTrans(bat::gobjConnection, errText) == kOk) return kOk;
    std::string rollbackErr;
    const bool rolledBack = bat::Bat_funRollbackTrans(bat::gobjConnection, rollbackErr) == kOk;
    // A failed fill either could not read the schedules or could not write the board, and each
    // is logged as such: with the transaction undone, the read alone tells which. A failed read
    // is logged without the database's text (but with the words of a lock wait). Without the
    // rollback the read could fail for that reason alone (an aborted transaction), so the
    // fill's own error stands then. A fill that gave up waiting for a lock is not read again:
    // the read would wait behind the same lock as long again, and the fill's error already
    // says in words that a lock was the cause.
    const bool lockWait = !filled && !bat::Bat_LockWaitWords(errText).empty();
    odbc::Recordset rs;
    std::string readErr;
    const bool readFailed = !filled && rolledBack && !lockWait &&
                            bat::Bat_funRsOpen(read, bat::gobjConnection, rs, readErr) != kOk;
    if (!readFailed) bat::Bat_subLogError(errText);
    if (readFailed && !bat::Bat_LockWaitWords(readErr).empty())
      bat::Bat_subLogError(bat::Bat_LockWaitWords(readErr));
    if (!rolledBack) {
      bat::Bat_subLogError(rollbackErr);
      bat::Bat_subLogError(bat::msg::kFatal);
    }
    if (readFailed) {
      bat::Bat_subLogError(kMsgReadFailed);
      bat::Bat_subLogError(kMsgEditFailed);
    } else {
      bat::Bat_subLogError(kMsgWriteFailed);
    }
    return kFailed;
  } catch (const std::exception& e) {
    bat::Bat_subLogError(bat::Bat_StdErrText(bat::kErrIo, e.what()));
    return kFailed;
  }
}

}  // namespace rsvbatch
