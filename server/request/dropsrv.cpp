// The reduced build of the web class.
#include "server/request/dropsrv.h"

#include "platform/text/strings.h"
#include "server/request/dbsteps.h"

namespace dropsrv {

namespace {

bool OneOf(const std::string& value, std::initializer_list<const char*> list) {
  for (const char* v : list) {
    if (text::EqualsNoCase(value, v)) return true;
  }
  return false;
}

}  // namespace

// The options are held by reference, so they must outlive this object.
SHIFTSRV::SHIFTSRV(pageengine::PageContext& ctx, const DropSrvOptions& options)
    : pageengine::WebClass(ctx), options_(options) {}

SHIFTSRV::~SHIFTSRV() = default;

int16_t SHIFTSRV::ComIniFileLoad(const std::string& sKey, std::string& sValue,
                                 std::string& sErrMsg) {
  // The settings object is made on the first lookup and kept for later ones. If MapPath gives
  // "/srv/app", the path becomes "/srv/app/./DROPSRV.ini" with the default name.
  if (!settings_) {
    settings_ = std::make_unique<orgshift::SettingsFile>(Server.MapPath("./") + "/" + "./" +
                                                         options_.iniName);
  }
  return settings_->Lookup(sKey, sValue, sErrMsg);
}

int32_t SHIFTSRV::Com_funDbOpen(const std::string& sDb_nm, const std::string& sUser_nm,
                                const std::string& sPasswd, odbc::Connection& objDataBase,
                                std::string& sErrMsg) {
  return orgshift::OpenDatabase(sDb_nm, sUser_nm, sPasswd, options_.dbUser, options_.dbPassword,
                                objDataBase, sErrMsg);
}

void SHIFTSRV::WebClass_Start() {
  const std::string reqNo = Request.QueryString("ReqNo");
  if (text::EqualsNoCase(reqNo, "101")) {
    GetAllGroupList();
    return;
  }
  if (OneOf(reqNo, {"001", "002", "102", "103", "104", "105", "106", "107", "201", "202", "203",
                    "204", "205", "206", "207", "208", "209"})) {
    return;
  }
  Response.Write("ERROR:NOREQUESTCODE");
}

int32_t SHIFTSRV::GetServerInformation() {
  static const char* const kKeys[] = {"SV_ADDRESS", "SV_FOLDER", "MAINFORM_BACK_COLOR",
                                      "SERVER_LISTVIEW_COLOR", "LOCAL_LISTVIEW_COLOR"};
  std::string values[5];
  std::string err;
  for (int i = 0; i < 5; ++i) {
    ComIniFileLoad(kKeys[i], values[i], err);
    // The value decides, not the lookup's status: the first blank setting ends the call, and none
    // of the settings read before it are sent.
    if (values[i].empty()) {
      Response.Write(i == 0 ? "ERROR:READINFOFILE_SV_ADDRESS" : "ERROR:READINFOFILE_SV_FOLDER");
      return 0;
    }
  }
  Response.Write(values[0] + "," + values[1] + "," + values[2] + "," + values[3] + "," +
                 values[4]);
  return 0;
}

void SHIFTSRV::GetAllGroupList() {
  // The section list is organisation data: only for a logged-in user of the live T_USER.
  std::string userId;
  // Checked before the settings are read and the database is opened, so a request without a login
  // costs no connection.
  if (!Session.Get("PUB_USR_ID", userId) || userId.empty()) {
    Response.Write("ERROR:SESSIONCHECK");
    return;
  }
  std::string dsn, err;
  ComIniFileLoad("LOCAL_DB_DSN", dsn, err);
  if (dsn.empty()) {
    Response.Write("ERROR:READINFOFILE_LOCAL_DB_DSN");
    return;
  }
  odbc::Connection db;
  // An empty user and password select the configured login from options_.
  if (Com_funDbOpen(dsn, "", "", db, err) != 0) {
    Response.Write(dbsteps::OpenFailureCode(err));
    return;
  }
  std::string ymd, hms;
  orgshift::SHIFTSRV::Com_subGetDate(ymd, hms);
  std::string stamp;
  // The result needs no test, because CheckSessionUser refuses an empty stamp.
  Session.Get(pageengine::kSessionStampName, stamp);
  // The false asks for a known user with a current password stamp, not for an administrator. A
  // negative result is a failed read, a positive one a refusal.
  const int found = orgshift::CheckSessionUser(db, userId, stamp, false, ymd, err);
  if (found != 0) {
    // A failed read answers as the full build's session check does: one code.
    Response.Write(found < 0 ? "ERROR:DBSELECT" : "ERROR:SESSIONCHECK");
    return;
  }

  const std::vector<std::string> cols = {"SEC_CD", "JOI_SEC", "SEC_NM"};
  // The first top-level section only, then every other section by parent code.
  std::vector<std::vector<std::string>> top, others;
  // The parent code "9999" marks a top-level section. The two conditions, = and <>, keep the
  // queries from returning the same row twice, and || skips the second query when the first has
  // failed.
  if (!orgshift::ReadRows(Response, db,
                          "SELECT SEC_CD, JOI_SEC, SEC_NM FROM T_SECTION WHERE JOI_SEC = ? "
                          "ORDER BY JOI_SEC, SEC_SEQ",
                          {"9999"}, cols, top, 1) ||
      !orgshift::ReadRows(Response, db,
                          "SELECT SEC_CD, JOI_SEC, SEC_NM FROM T_SECTION WHERE JOI_SEC <> ? "
                          "ORDER BY JOI_SEC, SEC_SEQ",
                          {"9999"}, cols, others)) {
    return;
  }
  std::string reply;
  for (const auto* rows : {&top, &others}) {
    for (const auto& row : *rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        // The reply is one flat list, three values per section: rows (A, 9999, X) and (B, A, Y)
        // become "A,9999,X,B,A,Y". The test on i keeps the comma when the very first token is
        // empty, since reply is then still empty at the second token.
        if (!reply.empty() || i > 0) reply += ',';
        reply += orgshift::ReplyToken(row[i]);
      }
    }
  }
  orgshift::FinishRead(Response, db, reply);
}

}  // namespace dropsrv
