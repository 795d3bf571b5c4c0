// Request 107: the mailing-list names that no other section holds.
#include "platform/text/strings.h"
#include "server/mailadmin/internal.h"

namespace orgshift {

using namespace mailimpl;

static int Create_IMailList_ComboBody(SHIFTSRV& web, const std::string& sList_nm) {
  web.comC_Com_DSName.clear();
  odbc::Connection db;
  if (!web.StartRead(db)) return -1;
  std::string names;
  bool settingsMissing = false;
  int got = MailListGet(web, names, settingsMissing);
  if (got != 0 && !settingsMissing) {
    // The names could not be read (proxy unreachable, folder missing): an empty list would
    // look like "no list is free".
    AbandonRead(web.Response, db, "ERROR:GETMAILINGLIST");
    return -1;
  }
  // No names at all is no candidate, not one empty one.
  std::vector<std::string> candidates;
  if (!names.empty()) candidates = text::Split(names, kCrlf);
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

  std::vector<std::vector<std::string>> rows;
  if (!ReadRows(web.Response, db,
                "SELECT SEC_CD, IMAIL_LIST FROM " + web.SEC_MST + " WHERE IMAIL_LIST IS NOT NULL",
                {}, {"SEC_CD", "IMAIL_LIST"}, rows)) {
    return -1;
  }
  // Unlike the other reads, a failed close answers its code alone.
  if (!CloseRead(web.Response, db)) return -1;
  std::string takenText;
  for (const auto& row : rows) takenText += At(row, 1) + ",";
  // Without any list in use nothing is taken (an empty candidate from a comment line stays).
  std::vector<std::string> taken;
  if (!takenText.empty()) taken = text::Split(takenText, ",");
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
