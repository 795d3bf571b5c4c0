// The read requests of the organisation request protocol.
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "server/request/dbsteps.h"
#include "server/request/shiftsrv.h"

namespace orgshift {

namespace {

// Bounds of the kana rows of the user lists (lower included, upper excluded).
struct KanaRow {
  // A name belongs to a row when lower <= NAME_KN < upper, in the order the database gives to
  // text.
  const char* lower;
  const char* upper;  // nullptr: no upper bound
};
// The place in the table is the digit sent as S_OPT, so the rows must stay in this order: "0"
// selects ア up to カ, "3" selects タ up to ナ. Each upper bound is the next row's lower bound, so no
// name falls between two rows or into both.
const KanaRow kKanaRows[] = {
    {"ア", "カ"}, {"カ", "サ"}, {"サ", "タ"}, {"タ", "ナ"}, {"ナ", "ハ"},
    {"ハ", "マ"}, {"マ", "ヤ"}, {"ヤ", "ラ"}, {"ラ", "ワ"}, {"ワ", nullptr},
};

// Adds the kana-row condition of S_OPT (nothing for a value outside "0".."9").
void AddKanaCondition(const std::string& option, std::string& where, odbc::Params& params) {
  // This check also keeps the index below inside the ten rows. An empty option or one like "10"
  // leaves the list unfiltered instead of failing.
  if (option.size() != 1 || option[0] < '0' || option[0] > '9') return;
  const KanaRow& row = kKanaRows[option[0] - '0'];
  where += where.empty() ? " WHERE " : " AND ";
  where += "NAME_KN >= ?";
  // The values are appended in the order of their question marks. A caller that adds placeholders
  // after this condition must append its own values afterwards.
  params.emplace_back(row.lower);
  // Only the last row, option "9", has no upper bound and so binds a single value.
  if (row.upper) {
    where += " AND NAME_KN < ?";
    params.emplace_back(row.upper);
  }
}

// The one record of a single-row read: the row's values, or as many empty tokens when there
// is no row (a record of empty tokens still has its commas).
std::string JoinRecord(const std::vector<std::vector<std::string>>& rows, size_t count) {
  // Stands in for the missing row and must live as long as the reference below, which binds to one
  // of the two without a copy. A row that is present needs at least `count` values; callers pass
  // the size of the column list that ReadRows sized the row by.
  const std::vector<std::string> none(count);
  const std::vector<std::string>& values = rows.empty() ? none : rows[0];
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // The comma depends on the position, not on the text so far, so empty leading values keep
    // their place: three empty values give ",,".
    if (i) out += ',';
    out += ReplyToken(values[i]);
  }
  return out;
}

// The NULL test is needed because in SQL a comparison with NULL is not true, so rows without a
// mark would drop out. The text starts with AND, so it must follow a WHERE, and its one
// placeholder takes "1", appended after the values already bound.
const char* const kStagingSkip = " AND (UPD_KBN IS NULL OR UPD_KBN <> ?)";

}  // namespace

// ---------------------------------------------------------------------------------------------
// The read frame

bool SHIFTSRV::StartRead(odbc::Connection& db, std::string& errText) {
  // On every false return the error reply has been written and the caller has only to return.
  // Success of the load is judged by the name alone: an empty one ends the request before a
  // connection is tried.
  ComIniFileLoad("LOCAL_DB_DSN", comC_Com_DSName, errText);
  if (comC_Com_DSName.empty()) {
    Response.Write("ERROR:READINFOFILE_SV_FOLDER");
    return false;
  }
  if (Com_funDbOpen(comC_Com_DSName, "", "", db, errText) != 0) {
    Response.Write(dbsteps::OpenFailureCode(errText));
    return false;
  }
  return true;
}

// Writes a reply only when the close fails. FailRead and FinishRead ignore the result, so there
// the close error joins whatever else they write.
bool CloseRead(pageengine::ResponseObject& reply, odbc::Connection& db) {
  std::string err;
  if (SHIFTSRV::Com_funDbClose(db, err) == 0) return true;
  reply.Write("ERROR:DBCLOSE");
  return false;
}

// The code goes out before the close, so when the close fails too the reply holds both codes, this
// one first.
void FailRead(pageengine::ResponseObject& reply, odbc::Connection& db, std::string_view code) {
  reply.Write(code);
  CloseRead(reply, db);
}

// Unlike FailRead, a failed close stays silent here: the reply holds the given code and nothing
// after it.
void AbandonRead(pageengine::ResponseObject& reply, odbc::Connection& db, std::string_view code) {
  reply.Write(code);
  std::string ignored;
  SHIFTSRV::Com_funDbClose(db, ignored);
}

// The connection is closed before the data is written, so a close error stands in front of the
// data. The data is sent in either case.
void FinishRead(pageengine::ResponseObject& reply, odbc::Connection& db, std::string_view data) {
  CloseRead(reply, db);
  reply.Write(data);
}

namespace {

// Runs a forward-only select and hands each row, at most `maxRows` of them (0: all), to
// `take` with the indexes of `cols`, then closes the recordset; fails as ReadRows does.
template <typename Take>
bool ScanRows(pageengine::ResponseObject& reply, odbc::Connection& db, const std::string& sql,
              const odbc::Params& params, const std::vector<std::string>& cols, size_t maxRows,
              FetchFailure fetchFailure, Take take) {
  std::string err;
  odbc::Recordset rs;
  if (SHIFTSRV::Com_funSelect(sql, params, db, rs, err) != 0) {
    FailRead(reply, db, "ERROR:DBSELECT");
    return false;
  }
  // The column positions are looked up once, before the loop, and keep the order of `cols`. That
  // order, not the order in the SELECT, decides how the values come out.
  std::vector<int> indexes(cols.size());
  // A missing column is only remembered here and fails at the first row. A statement that yields
  // no rows therefore succeeds even when a column name is wrong.
  bool allFound = true;
  for (size_t i = 0; i < cols.size(); ++i) {
    indexes[i] = rs.FieldIndex(cols[i]);
    allFound = allFound && indexes[i] >= 0;
  }
  // Reads `err` when it is called, not when it is defined, so each caller sets the text first. The
  // recordset is closed before the connection it was opened on.
  auto fetchFailed = [&] {
    rs.Close();
    AbandonRead(reply, db,
                fetchFailure == FetchFailure::Code ? "ERROR:DBFETCH" : "ERROR:DBFETCH " + err);
    return false;
  };
  // With maxRows 1, one row is taken and MoveNext still runs once after it, so a failure to move
  // on fails the read even though the wanted row was already handed over.
  for (size_t n = 0; (maxRows == 0 || n < maxRows) && !rs.Eof(); ++n) {
    if (!allFound) {
      // A column the statement does not give: the fetch helper fails with its own text.
      std::vector<std::string> values;
      std::string eof;
      // Called for the error text it leaves in `err`; the values are not used.
      SHIFTSRV::Com_funfetchData(rs, cols, values, eof, err);
      return fetchFailed();
    }
    // The row must be taken before MoveNext, while the recordset still stands on it.
    take(rs, indexes);
    odbc::Error moveErr;
    if (!rs.MoveNext(moveErr)) {
      err = dbsteps::ErrorText("Com_funfetchData", moveErr);
      return fetchFailed();
    }
  }
  // A failed close fails the whole read after all rows were taken. Callers then return without
  // sending what they collected, since the error reply is already out.
  if (SHIFTSRV::Com_funRecordsetClose(rs, err) != 0) {
    FailRead(reply, db, "ERROR:RSCLOSE");
    return false;
  }
  return true;
}

}  // namespace

// On false the reply is written and the connection closed, so the caller must neither use `db`
// again nor write more. `rows` may then hold the rows read before the failure.
bool ReadRows(pageengine::ResponseObject& reply, odbc::Connection& db, const std::string& sql,
              const odbc::Params& params, const std::vector<std::string>& cols,
              std::vector<std::vector<std::string>>& rows, size_t maxRows,
              FetchFailure fetchFailure) {
  // The result holds this statement's rows only, while ReadTokens adds to what its caller already
  // has.
  rows.clear();
  return ScanRows(reply, db, sql, params, cols, maxRows, fetchFailure,
                  [&](const odbc::Recordset& rs, const std::vector<int>& indexes) {
                    // The new row starts with one empty string per column, which the loop then
                    // fills by position.
                    std::vector<std::string>& values = rows.emplace_back(indexes.size());
                    for (size_t i = 0; i < indexes.size(); ++i) {
                      values[i] = rs.View(indexes[i]);
                    }
                  });
}

// Rows are joined by the same comma as values, with no mark between them: two rows of three
// columns give six tokens, and the reader of the reply has to know the column count.
bool ReadTokens(pageengine::ResponseObject& reply, odbc::Connection& db, const std::string& sql,
                const odbc::Params& params, const std::vector<std::string>& cols,
                std::string& data, size_t maxRows, FetchFailure fetchFailure) {
  // Text left by an earlier read makes the first value here start with a comma, so two reads can
  // build one list. A flag is used rather than testing `data` at each value, because an empty
  // first value may leave `data` empty and the next one still needs its comma.
  bool first = data.empty();
  return ScanRows(reply, db, sql, params, cols, maxRows, fetchFailure,
                  [&](const odbc::Recordset& rs, const std::vector<int>& indexes) {
                    for (int index : indexes) {
                      if (!first) data += ',';
                      first = false;
                      AppendReplyToken(data, rs.View(index));
                    }
                  });
}

// ---------------------------------------------------------------------------------------------
// 001

int32_t SHIFTSRV::GetServerInformation() {
  // The positions are used as fixed indexes below, and the array size and the loop bound both
  // repeat the count of eleven. A key added or moved here means changing all of them together.
  static const char* const kKeys[] = {"LOCAL_DB_DSN", "MAINFORM_BACK_COLOR", "ML_MODE",
                                      "ML_USEFLG",    "ML_ISLOCAL",          "ML_ADDUSEFLG",
                                      "ML_EXEPROXY_PORT", "ML_SERVERIP",     "ML_SERVER",
                                      "ML_FOLDER",    "JNJI_MODE"};
  std::string values[11];
  std::string err;
  for (int i = 0; i < 11; ++i) {
    ComIniFileLoad(kKeys[i], values[i], err);
    // One empty setting ends the request. The members are assigned only after the loop, so a
    // failure leaves them as they were.
    if (values[i].empty()) {
      Response.Write("ERROR:READINFOFILE_SV_FOLDER");
      return 0;
    }
  }
  // Index 1, the colour, is left out here because it is used in the reply only.
  comC_Com_DSName = values[0];
  comC_Com_Mail_Mode = values[2];
  comC_MailUseFlg = values[3];
  MailC_IsLocalIMail = values[4];
  comC_Com_MailAddUseFlg = values[5];
  MailC_ExeProxy_port = values[6];
  MailC_defult_imap_server_ip = values[7];
  MailC_defult_imap_server_nm = values[8];
  MailC_IMail_path = values[9];
  comC_Com_JinjiConnect = values[10];

  // Six characters (not bytes): the colour as written; anything else white.
  const std::string& colourIn = values[1];
  const std::string colour = text::Utf8Chars(colourIn) == 6 ? colourIn : "FFFFFF";

  // Values for a menu that is not found. Index "0" is also the index of the first menu, so only
  // the flag tells the two cases apart.
  std::string flag23 = "0", name23, index23 = "0", flag07 = "0", name07, index07 = "0";
  Table2D menus;
  // Row 0 holds the codes and row 1 the names, with one menu per column. Without a usable table
  // the defaults above are sent and the request still succeeds.
  if (Application.GetTable("App_A_strMenuinfo", menus) && menus.size() >= 2) {
    for (size_t i = 0; i < menus[0].size() && i < menus[1].size(); ++i) {
      const std::string& code = menus[0][i];
      if (text::EqualsNoCase(code, "23")) {
        flag23 = "1";
        name23 = menus[1][i];
        index23 = std::to_string(i);
      } else if (text::EqualsNoCase(code, "07")) {
        flag07 = "1";
        name07 = menus[1][i];
        index07 = std::to_string(i);
      }
    }
  }
  // Settings and menu names are text of their own: each stays one token of the record.
  Response.Write(ReplyToken(colour) + "," + ReplyToken(values[2]) + "," + ReplyToken(values[3]) +
                 "," + ReplyToken(values[5]) + "," + flag23 + "," + ReplyToken(name23) + "," +
                 index23 + "," + flag07 + "," + ReplyToken(name07) + "," + index07);
  // The return value is 0 after an error reply too; only the reply text shows the difference.
  return 0;
}

// ---------------------------------------------------------------------------------------------
// 101, 103, 105

void SHIFTSRV::GetAllGroupList() {
  odbc::Connection db;
  if (!StartRead(db)) return;
  const std::vector<std::string> cols = {"SEC_CD", "JOI_SEC", "SEC_NM"};
  // Both statements share these values: the first asks for JOI_SEC equal to "9999", the second for
  // JOI_SEC different from it. When staging is on, the mark for the skip condition comes second,
  // as its placeholder does.
  odbc::Params params = {"9999"};
  const std::string skip = IsStaging() ? kStagingSkip : "";
  if (IsStaging()) params.emplace_back("1");
  const std::string select = "SELECT SEC_CD, JOI_SEC, SEC_NM FROM " + SEC_MST;
  // The first top-level section only, then every other section, parents before children (the
  // code path grows with the depth).
  std::string reply;
  // The second read appends to the first one's tokens. If the first fails, the second must not
  // run, because the connection is closed by then; the || sees to that.
  if (!ReadTokens(Response, db,
                  select + " WHERE JOI_SEC = ?" + skip + " ORDER BY JOI_SEC, SEC_SEQ", params,
                  cols, reply, 1) ||
      !ReadTokens(Response, db,
                  select + " WHERE JOI_SEC <> ?" + skip +
                      " ORDER BY LENGTH(SEC_TREE), JOI_SEC, SEC_SEQ",
                  params, cols, reply)) {
    return;
  }
  FinishRead(Response, db, reply);
}

void SHIFTSRV::GetSpecificGroup(const std::string& strParentGroup, const std::string& strSortCol,
                                const std::string& strSortType) {
  odbc::Connection db;
  if (!StartRead(db)) return;
  // The parent code is bound as a parameter, and the sort arguments only choose between fixed
  // texts, so no request text becomes part of the statement.
  std::string sql = "SELECT SEC_CD, JOI_SEC, SEC_NM FROM " + SEC_MST + " WHERE JOI_SEC = ?";
  odbc::Params params = {strParentGroup};
  if (IsStaging()) {
    sql += kStagingSkip;
    params.emplace_back("1");
  }
  // Sorting the list by name puts the name first; the display order breaks ties.
  if (text::EqualsNoCase(strSortCol, "name")) {
    // Only "1" sorts downwards; any other type, an empty one included, sorts upwards. The
    // direction applies to the name alone, and ties stay in ascending display order.
    sql += text::EqualsNoCase(strSortType, "1") ? " ORDER BY SEC_NM DESC, JOI_SEC, SEC_SEQ"
                                                 : " ORDER BY SEC_NM, JOI_SEC, SEC_SEQ";
  } else {
    sql += " ORDER BY JOI_SEC, SEC_SEQ";
  }
  std::string reply;
  if (!ReadTokens(Response, db, sql, params, {"SEC_CD", "JOI_SEC", "SEC_NM"}, reply)) return;
  FinishRead(Response, db, reply);
}

void SHIFTSRV::GetGroupProperty(const std::string& strGroupCD) {
  odbc::Connection db;
  if (!StartRead(db)) return;
  // The order of this list is the order of the tokens in the reply. A code that matches no section
  // gives eight empty tokens, that is seven commas.
  const std::vector<std::string> cols = {"SEC_CD",   "SEC_NM",     "DSP_NM",  "BUSHO_CD",
                                         "SEC_SEQ",  "IMAIL_LIST", "UPD_YMD", "UPD_HMS"};
  std::vector<std::vector<std::string>> rows;
  if (!ReadRows(Response, db,
                "SELECT SEC_CD, SEC_NM, DSP_NM, BUSHO_CD, SEC_SEQ, IMAIL_LIST, UPD_YMD, UPD_HMS "
                "FROM " + SEC_MST + " WHERE SEC_CD = ?",
                {strGroupCD}, cols, rows, 1)) {
    return;
  }
  FinishRead(Response, db, JoinRecord(rows, cols.size()));
}

// ---------------------------------------------------------------------------------------------
// 002, 102, 104

void SHIFTSRV::GetAllCount(const std::string& strSelectKbn, const std::string& strOption) {
  odbc::Connection db;
  if (!StartRead(db)) return;
  // The check comes after the connection is open, so FailRead has a connection to close.
  if (!text::EqualsNoCase(strSelectKbn, "U")) {
    // Only the user count exists.
    return FailRead(Response, db, "ERROR:DBSELECT");
  }
  std::string where;
  odbc::Params params;
  // GetAllUserList builds its filter with the same function, so for the same option this count
  // matches the length of that list.
  AddKanaCondition(strOption, where, params);
  std::string err;
  odbc::Recordset rs;
  if (Com_funSelect("SELECT COUNT(USER_ID) FROM " + USR_MST + where, params, db, rs, err) != 0) {
    return FailRead(Response, db, "ERROR:DBSELECT");
  }
  Table2D rows;
  if (Com_funRecodsetToArray(rs, rows, err) != 0) {
    return FailRead(Response, db, "ERROR:DBSELECTARRAY");
  }
  const std::string count = !rows.empty() && !rows[0].empty() ? rows[0][0] : "0";
  if (Com_funRecordsetClose(rs, err) != 0) return FailRead(Response, db, "ERROR:RSCLOSE");
  FinishRead(Response, db, count);
}

void SHIFTSRV::GetAllUserList(const std::string& strSortCol, const std::string& strSortType,
                              const std::string& strOption, int16_t R_start_pos,
                              int16_t R_bst_pos) {
  odbc::Connection db;
  if (!StartRead(db)) return;
  std::string where;
  odbc::Params params;
  AddKanaCondition(strOption, where, params);
  std::string order;
  // The request's column name is looked up here and never put into the statement itself.
  static const std::pair<const char*, const char*> kKeys[] = {
      {"name", "NAME_KJ"}, {"id", "USER_ID"}, {"post", "POST_NM"},
      {"mail", "DSP_NM"},  {"term", "MAIL"}};
  for (const auto& k : kKeys) {
    if (text::EqualsNoCase(strSortCol, k.first)) {
      const char* dir = text::EqualsNoCase(strSortType, "1") ? " DESC" : "";
      // For "post" with type "1" the clause becomes " ORDER BY POST_NM DESC, USER_ID DESC"; for
      // "id" it is USER_ID alone.
      order = std::string(" ORDER BY ") + k.second + dir;
      // Each block is a query of its own: users with equal keys (a shared post or name) need
      // one fixed order across the queries, or a database may sort the ties differently for
      // each block and list some users twice and others never. The user id is unique; it
      // runs in the key's direction, so that one index (key, user id) serves both directions.
      if (std::string_view(k.second) != "USER_ID") order += std::string(", USER_ID") + dir;
    }
  }
  const std::string select = "SELECT NAME_KJ, USER_ID, POST_NM, DSP_NM, MAIL, UPD_KBN FROM " +
                             USR_MST + where + order + " LIMIT ? OFFSET ?";
  // LIMIT and OFFSET stand last in the statement, so their values follow the kana bounds. Working
  // on a copy leaves `params` unchanged for the second use, the probe.
  auto blockParams = [&](long count, long offset) {
    odbc::Params p = params;
    p.emplace_back(count);
    p.emplace_back(offset);
    return p;
  };

  // The block is cut out by the database (the list is ordered as a whole each time, but only
  // the block travels): at least one row from the 1-based start position. A start outside the
  // rows of a non-empty list cannot be reached.
  const long block = R_bst_pos > 0 ? R_bst_pos : 1;
  // Start 21 with a block of 20 runs as LIMIT 20 OFFSET 20 and gives users 21 to 40. A start below
  // 1 skips the query, leaves the reply empty and so ends up at the probe.
  std::string reply;
  if (R_start_pos >= 1 &&
      !ReadTokens(Response, db, select, blockParams(block, R_start_pos - 1),
                  {"NAME_KJ", "USER_ID", "POST_NM", "DSP_NM", "MAIL", "UPD_KBN"}, reply,
                  static_cast<size_t>(block))) {
    return;
  }
  // Empty text can only mean that no row came: a single row has six tokens and thus at least five
  // commas, even if every value is empty.
  if (reply.empty()) {
    // Nothing at the start position: an empty list answers empty, any other list cannot be
    // positioned there.
    std::string err;
    // Asks for the first row under the same filter, which tells an empty list from a start beyond
    // its end. With 40 users, start 500 finds a row here and answers ERROR:ABSOLUTEPOS; with none,
    // the reply is empty.
    odbc::Recordset probe;
    if (Com_funSelect(select, blockParams(1, 0), db, probe, err) != 0) {
      return FailRead(Response, db, "ERROR:DBSELECT");
    }
    const bool empty = probe.Eof();
    Com_funRecordsetClose(probe, err);
    if (!empty) return AbandonRead(Response, db, "ERROR:ABSOLUTEPOS");
  }
  FinishRead(Response, db, reply);
}

void SHIFTSRV::GetSpecificMember(const std::string& strGroup, const std::string& strSortCol,
                                 const std::string& strSortType, const std::string& strOption) {
  odbc::Connection db;
  if (!StartRead(db)) return;
  std::string sql = "SELECT U.NAME_KJ, M.USER_ID, M.SEC_KBN, M.POST_CD, U.MAIL, M.ST_YMD, "
                    "M.ED_YMD FROM " +
                    SEC_MEM + " M INNER JOIN " + USR_MST +
                    " U ON M.USER_ID = U.USER_ID WHERE M.SEC_CD = ?";
  odbc::Params params = {strGroup};
  // Option "1" keeps the memberships that cover today. Both ends count, so one that starts or ends
  // today is listed.
  if (text::EqualsNoCase(strOption, "1")) {
    std::string today, now;
    Com_subGetDate(today, now);
    sql += " AND M.ST_YMD <= ? AND M.ED_YMD >= ?";
    // Today is bound twice because each of the two question marks takes a value of its own.
    params.emplace_back(today);
    params.emplace_back(today);
  }
  static const std::pair<const char*, const char*> kKeys[] = {
      {"name", "U.NAME_KJ"}, {"id", "M.USER_ID"}, {"post", "M.POST_CD"},
      {"mail", "U.MAIL"},    {"term", "M.ST_YMD"}};
  // The clause always ends with M.USER_SEQ, which completes the trailing comma of a chosen key:
  // "id" with "1" gives " ORDER BY M.USER_ID DESC, M.USER_SEQ". An unknown sort column leaves the
  // display order alone.
  std::string order = " ORDER BY ";
  for (const auto& k : kKeys) {
    if (text::EqualsNoCase(strSortCol, k.first)) {
      order += std::string(k.second) + (text::EqualsNoCase(strSortType, "1") ? " DESC" : "") +
               ", ";
    }
  }
  sql += order + "M.USER_SEQ";
  std::string reply;
  // The columns are looked up by their bare names, without the table prefixes of the SELECT. The 0
  // sets no row limit, and a fetch failure is answered with the error text after the code.
  if (!ReadTokens(Response, db, sql, params,
                  {"NAME_KJ", "USER_ID", "SEC_KBN", "POST_CD", "MAIL", "ST_YMD", "ED_YMD"}, reply,
                  0, FetchFailure::CodeAndText)) {
    return;
  }
  FinishRead(Response, db, reply);
}

// ---------------------------------------------------------------------------------------------
// 106, 108

void SHIFTSRV::GetUserProperty(const std::string& strUserCD) {
  odbc::Connection db;
  if (!StartRead(db)) return;
  // PASSWORD must stay at index 3: the masking below finds it by position, so moving it or adding
  // a column before it would send the stored hash.
  const std::vector<std::string> cols = {"USER_ID",   "NAME_KJ", "NAME_KN",      "PASSWORD",
                                         "MAIL",      "IMAIL_FLG", "EXT_TEL",    "POST_NM",
                                         "DSP_NM",    "MAIL_USE_FLG", "UPD_KBN", "MAIL_NM"};
  std::vector<std::vector<std::string>> rows;
  if (!ReadRows(Response, db,
                "SELECT USER_ID, NAME_KJ, NAME_KN, PASSWORD, MAIL, IMAIL_FLG, EXT_TEL, POST_NM, "
                "DSP_NM, MAIL_USE_FLG, UPD_KBN, MAIL_NM FROM " +
                    USR_MST + " WHERE USER_ID = ?",
                {strUserCD}, cols, rows, 1)) {
    return;
  }
  // The stored password hash never leaves the server: a set password shows as "********"
  // (which the change request reads as "keep the password").
  if (!rows.empty() && !rows[0][3].empty()) rows[0][3] = "********";
  // An unknown user gives twelve empty tokens, not an error.
  FinishRead(Response, db, JoinRecord(rows, cols.size()));
}

void SHIFTSRV::GetUsersGroup(const std::string& strUserCD) {
  odbc::Connection db;
  if (!StartRead(db)) return;
  std::string sql =
      "SELECT S.USER_ID, S.SEC_KBN, S.USER_SEQ, S.POST_CD, S.SEC_CD, SE.SEC_NM, S.ST_YMD, "
      "S.ED_YMD FROM " +
      SEC_MEM + " S INNER JOIN " + SEC_MST + " SE ON S.SEC_CD = SE.SEC_CD WHERE S.USER_ID = ?";
  odbc::Params params = {strUserCD};
  if (IsStaging()) {
    // kStagingSkip cannot be used here, since the statement joins two tables and the mark meant is
    // the section's. The condition follows the user id, and so does its value.
    sql += " AND (SE.UPD_KBN IS NULL OR SE.UPD_KBN <> ?)";
    params.emplace_back("1");
  }
  sql += " ORDER BY S.SEC_KBN DESC, S.ST_YMD, S.ED_YMD, S.SEC_CD";
  std::string reply;
  if (!ReadTokens(Response, db, sql, params,
                  {"USER_ID", "SEC_KBN", "USER_SEQ", "POST_CD", "SEC_CD", "SEC_NM", "ST_YMD",
                   "ED_YMD"},
                  reply)) {
    return;
  }
  FinishRead(Response, db, reply);
}

// ---------------------------------------------------------------------------------------------
// 109, 110

void SHIFTSRV::GetPostMaster() {
  odbc::Connection db;
  if (!StartRead(db)) return;
  std::string reply;
  if (!ReadTokens(Response, db,
                  "SELECT POST_CD, POST_NAME FROM " + PST_MST + " ORDER BY CLASS_CD, POST_CD", {},
                  {"POST_CD", "POST_NAME"}, reply)) {
    return;
  }
  FinishRead(Response, db, reply);
}

void SHIFTSRV::GetMenuProperty(const std::string& strUserCD) {
  odbc::Connection db;
  if (!StartRead(db)) return;
  // Menu codes 02 and 07 give '/' || MENU02 || '/' || MENU07 || '/'. Column names cannot be bound
  // as parameters, so the codes of A_strMenuList go into the statement as text. The slash on both
  // sides of each value lets the searches below match whole codes only.
  std::string menuExpr = "'/'";
  for (const auto& code : A_strMenuList) menuExpr += " || MENU" + code + " || '/'";
  std::vector<std::vector<std::string>> rows;
  if (!ReadRows(Response, db,
                "SELECT USER_ID, " + menuExpr + " AS MENU_TEXT FROM " + USR_MNU +
                    " WHERE USER_ID = ?",
                {strUserCD}, {"USER_ID", "MENU_TEXT"}, rows, 1)) {
    return;
  }
  // No menu row: an empty user id and no usable menu.
  const std::vector<std::string> values = rows.empty() ? std::vector<std::string>(2) : rows[0];
  const std::string& menuText = values[1];
  // The three lists grow in step: each menu that is kept adds one entry to each, so the same
  // position means the same menu in all of them.
  std::string flags, names, codes;
  bool facilityDone = false;
  Table2D menus;
  if (Application.GetTable("App_A_strMenuinfo", menus) && menus.size() >= 2) {
    for (size_t i = 0; i < menus[0].size() && i < menus[1].size(); ++i) {
      // The upper-case form serves only the comparisons; the reply and the search in the user's
      // menu text use the code as it is stored.
      const std::string code = text::ToUpperAscii(menus[0][i]);
      const std::string& name = menus[1][i];
      if (code == "00" || code == "52" || code == "53") continue;
      // All facility codes share one entry, placed where the first of them stands in the table.
      // Its flag depends only on "/02/" in the user's text, whichever facility code came first.
      const bool facility = code == "02" || code == "20" || (code >= "11" && code <= "18");
      if (facility) {
        if (facilityDone) continue;
        codes += "/02";
        names += "/施設予約";
        flags += menuText.find("/02/") != std::string::npos ? "/02" : "/ZZ";
        facilityDone = true;
        continue;
      }
      codes += "/" + menus[0][i];
      names += "/" + name;
      // "/ZZ" keeps the place of a menu the user does not have. With the text "/02/07/" and menus
      // 02, 07 and 23, the flags become "/02/07/ZZ/" and the codes "/02/07/23/".
      flags += menuText.find("/" + menus[0][i] + "/") != std::string::npos ? "/" + menus[0][i]
                                                                           : "/ZZ";
    }
  }
  // The closing slash is added even when no menu was listed, so each list is then a single "/".
  flags += "/";
  names += "/";
  codes += "/";
  FinishRead(Response, db, ReplyToken(values[0]) + "," + flags + "," + names + "," + codes);
}

}  // namespace orgshift
