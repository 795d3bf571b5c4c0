// Request 107: the mailing-list names that no other section holds.
#include "platform/text/text.h"
#include "server/mailadmin/internal.h"

namespace orgshift {

using namespace mailimpl;

static int Create_IMailList_ComboBody(SHIFTSRV& web, const std::string& sList_nm) {
  std::string err;
  web.comC_Com_DSName.clear();
  web.ComIniFileLoad("LOCAL_DB_DSN", web.comC_Com_DSName, err);
  if (web.comC_Com_DSName.empty()) {
    web.Response.Write("ERROR:READINFOFILE_SV_FOLDER");
    return -1;
  }
  odbc::Connection db;
  if (web.Com_funDbOpen(web.comC_Com_DSName, "", "", db, err) != 0) {
    web.Response.Write("ERROR:DBOPEN");
    return -1;
  }
  std::string names;
  bool settingsMissing = false;
  int got = MailListGet(web, names, settingsMissing);
  if (got != 0 && !settingsMissing) {
    // The names could not be read (proxy unreachable, folder missing): an empty list would
    // look like "no list is free".
    web.Response.Write("ERROR:GETMAILINGLIST");
    SHIFTSRV::Com_funDbClose(db, err);
    return -1;
  }
  std::vector<std::string> candidates = Split(names, kCrlf);
  if (got == 0) {
    for (auto& c : candidates) {
      if (!c.empty() && c[0] == '#') {
        c.clear();
      } else {
        auto blank = c.find(' ');
        if (blank != std::string::npos) c.resize(blank);
      }
    }
  } else {
    candidates.clear();
  }

  odbc::Recordset rs;
  const std::string sql = "SELECT SEC_CD, IMAIL_LIST FROM " + web.SEC_MST + " WHERE IMAIL_LIST IS NOT NULL";
  if (SHIFTSRV::Com_funSelect(sql, {}, db, rs, err) != 0) {
    web.Response.Write("ERROR:DBSELECT");
    if (SHIFTSRV::Com_funDbClose(db, err) != 0) web.Response.Write("ERROR:DBCLOSE");
    return -1;
  }
  std::string takenText;
  const std::vector<std::string> cols{"SEC_CD", "IMAIL_LIST"};
  for (;;) {
    std::vector<std::string> row;
    std::string eof;
    if (SHIFTSRV::Com_funfetchData(rs, cols, row, eof, err) != 0) {
      web.Response.Write("ERROR:DBFETCH");
      return -1;
    }
    if (eof == "1") break;
    takenText += At(row, 1) + ",";
  }
  if (SHIFTSRV::Com_funRecordsetClose(rs, err) != 0) {
    web.Response.Write("ERROR:RSCLOSE");
    if (SHIFTSRV::Com_funDbClose(db, err) != 0) web.Response.Write("ERROR:DBCLOSE");
    return -1;
  }
  if (SHIFTSRV::Com_funDbClose(db, err) != 0) {
    web.Response.Write("ERROR:DBCLOSE");
    return -1;
  }
  const std::vector<std::string> taken = Split(takenText, ",");
  std::string reply;
  for (const auto& c : candidates) {
    bool stays = true;
    for (const auto& t : taken) {
      if (text::EqualsNoCase(c, sList_nm)) break;
      if (text::EqualsNoCase(c, t)) {
        stays = false;
        break;
      }
    }
    if (stays) reply += ReplyToken(c) + ",";
  }
  while (!reply.empty() && reply.back() == ',') reply.pop_back();
  web.Response.Write(reply);
  return 0;
}

int Create_IMailList_Combo(SHIFTSRV& web, const std::string& sList_nm) {
  return Guarded([&] { return Create_IMailList_ComboBody(web, sList_nm); });
}

// ---- registration -------------------------------------------------------------------------------

void RegisterMailAdminMembers(MemberTable& table) {
  // An unexpected exception goes to the page engine, which answers it with an "ERROR:" body.
  table.Register("107", [](SHIFTSRV& web) { Create_IMailList_ComboBody(web, web.Request.QueryString("M_List")); });
}

}  // namespace orgshift
