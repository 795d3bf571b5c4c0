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

const std::array<const char*, 12> kZaisekiColumns = {
    "REC_NO", "YMD",    "DATA_KBN", "USER_ID", "ZAI_STATE_CD", "ST_HM",
    "ED_HM",  "BASYO",  "UPD_KBN",  "UPD_YMD", "UPD_HMS",      "UPD_USR"};

namespace {

const char* const kMsgUpdateFailed = "ＤＢの更新に失敗しました。";
const char* const kMsgEditFailed = "データ編集に失敗しました。";
const char* const kMsgWriteFailed = "データ作成に失敗しました。";

std::string InsertSql() {
  std::string cols, marks;
  for (const char* c : kZaisekiColumns) {
    cols += std::string(cols.empty() ? "" : ", ") + c;
    marks += marks.empty() ? "?" : ", ?";
  }
  return "INSERT INTO ZAISEKI_INFO (" + cols + ") VALUES (" + marks + ")";
}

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

std::int16_t Pres_funGetSchedule(std::vector<PresenceRow>& rows) {
  // One day for the whole run: the times within the day and the stamps agree even when the
  // run passes midnight.
  const std::string day = bat::Bat_strRunYmd();
  const std::string fetchTime = bat::Bat_strNowHms();
  Statement query(
      "SELECT SCHEDULE_INFO.REC_NO, SCHEDULE_INFO.SYOKUIN_CD, ZAI_TAIYOU_TBL.ZAI_STATE_CD, "
      "SCHEDULE_INFO.ST_YMD, SCHEDULE_INFO.ED_YMD, SCHEDULE_INFO.ST_TIME, "
      "SCHEDULE_INFO.ED_TIME, SCHEDULE_INFO.BASYO "
      "FROM SCHEDULE_INFO JOIN ZAI_TAIYOU_TBL "
      "ON ZAI_TAIYOU_TBL.TEKIYOU_CD = SCHEDULE_INFO.TEKIYOU_CD "
      "WHERE SCHEDULE_INFO.ST_YMD <= ? AND SCHEDULE_INFO.ED_YMD >= ? "
      "AND SCHEDULE_INFO.KOUKAI_KUBUN = '1' AND SCHEDULE_INFO.DATA_KUBUN = '1' "
      "AND COALESCE(SCHEDULE_INFO.sakujyo_flg, '') <> '1' "
      "ORDER BY SCHEDULE_INFO.SYOKUIN_CD, SCHEDULE_INFO.ST_YMD, SCHEDULE_INFO.ED_YMD",
      {day, day});
  odbc::Recordset rs;
  std::string errText;
  if (bat::Bat_funRsOpen(query, bat::gobjConnection, rs, errText) != kOk) {
    bat::Bat_subLogError(bat::msg::kDbFetchFailed);
    return kFailed;
  }
  static const std::vector<std::string> kFields = {"REC_NO",  "SYOKUIN_CD", "ZAI_STATE_CD",
                                                   "ST_YMD",  "ED_YMD",     "ST_TIME",
                                                   "ED_TIME", "BASYO"};
  std::vector<std::string> v(kFields.size());
  for (;;) {
    std::int16_t end = 0;
    if (bat::Bat_funRsFetch(rs, kFields, v, end, errText) != kOk) {
      bat::Bat_subLogError(errText);
      return kFailed;
    }
    if (end == 1) break;
    std::string stHm, edHm;
    Pres_subGetTimeRange(v[3], v[4], v[5], v[6], day, stHm, edHm);
    rows.push_back(PresenceRow{v[0], day, "1", v[1], v[2], stHm, edHm, Pres_strEscapePlace(v[7]),
                               "3", day, fetchTime, kBatchUser});
  }
  if (bat::Bat_funRsClose(rs, errText) != kOk) {
    bat::Bat_subLogError(errText);
    return kFailed;
  }
  return kOk;
}

std::int16_t Pres_funInsZaiseki(const std::vector<PresenceRow>& rows) {
  if (rows.empty()) return kOk;
  const std::string sql = InsertSql();
  // One statement for every row; each row is still a transaction of its own.
  odbc::Prepared insert;
  std::string errText;
  if (bat::Bat_funPrepare(sql, bat::gobjConnection, insert, errText) != kOk) {
    bat::Bat_subLogError(errText);
    return kFailed;
  }
  for (const PresenceRow& row : rows) {
    std::int16_t counter = 0;
    if (bat::Bat_funExecCommitPrepared(insert, sql, odbc::Params(row.begin(), row.end()),
                                       bat::gobjConnection, counter, 0) != kOk)
      return kFailed;
  }
  return kOk;
}

std::int16_t Pres_funMakeZaiseki() {
  try {
    std::vector<PresenceRow> rows;
    if (Pres_funGetSchedule(rows) != kOk) {
      bat::Bat_subLogError(kMsgEditFailed);
      return kFailed;
    }
    if (Pres_funInsZaiseki(rows) != kOk) {
      bat::Bat_subLogError(kMsgWriteFailed);
      return kFailed;
    }
    return kOk;
  } catch (const std::exception& e) {
    bat::Bat_subLogError(bat::Bat_StdErrText(bat::kErrIo, e.what()));
    return kFailed;
  }
}

}  // namespace rsvbatch
