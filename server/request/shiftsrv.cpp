// The web class SHIFTSRV: construction, properties and the dispatcher.
#include "server/request/shiftsrv.h"

#include <cctype>
#include <climits>

#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace orgshift {

namespace {

constexpr const char* kMenuCodes =
    "01,02,03,04,05,06,07,21,22,23,24,25,26,27,50,51,70,71,72,73,74,75,76,77,78,79";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Member table and protocol

void MemberTable::Register(const std::string& reqNo, Member member) {
  members_[text::ToUpperAscii(reqNo)] = std::move(member);
}

const Member* MemberTable::Find(std::string_view reqNo) const {
  auto it = members_.find(text::ToUpperAscii(reqNo));
  return it == members_.end() ? nullptr : &it->second;
}

const std::vector<std::string>& ProtocolRequestNumbers() {
  static const std::vector<std::string> numbers = {
      "001", "002", "101", "102", "103", "104", "105", "106", "107", "108", "109", "110",
      "201", "202", "203", "204", "205", "206", "207", "208", "209", "210", "211", "212", "213"};
  return numbers;
}

bool IsChangeRequest(std::string_view reqNo) {
  for (const auto& n : ProtocolRequestNumbers()) {
    if (n[0] == '2' && text::EqualsNoCase(n, reqNo)) return true;
  }
  return false;
}

bool ParseInt16(const std::string& textIn, bool present, int16_t& value) {
  if (!present) {
    value = 0;
    return true;
  }
  return text::ParseInt16(textIn, value);
}

void AppendReplyToken(std::string& out, std::string_view value) {
  size_t plain = 0;  // start of the run of bytes that go as they are
  for (size_t i = 0; i < value.size();) {
    const size_t n = text::ControlCharacterAt(value, i);
    if (n == 0 && value[i] != ',') {
      ++i;
      continue;
    }
    out.append(value.data() + plain, i - plain);
    if (n) {
      out += ' ';
      i += n;
    } else {
      out += "\xEF\xBC\x8C";  // U+FF0C FULLWIDTH COMMA
      ++i;
    }
    plain = i;
  }
  out.append(value.data() + plain, value.size() - plain);
}

std::string RefuseUnstorableBytes(std::string_view rawQuery) {
  size_t pos = 0;
  while (pos <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', pos);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    const std::string_view part = rawQuery.substr(pos, amp - pos);
    pos = amp + 1;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;  // a name alone carries no value
    const std::string bytes = text::PercentDecode(part.substr(eq + 1), true);
    const char* why = nullptr;
    if (text::SentAsUtf8(bytes)) {
      why = "sent as UTF-8, CP932 text is needed";
    } else if (!text::IsValidCp932(bytes)) {
      why = "not CP932 text";
    } else if (text::HoldsControlCharacter(text::Cp932ToUtf8(bytes))) {
      why = "holds a control character";
    }
    if (why) {
      // The name goes back as a reply token: it is the client's own text, but still one line.
      return "ERROR:INVALIDPARAMETER:" +
             ReplyToken(text::Cp932ToUtf8(text::PercentDecode(part.substr(0, eq), true))) +
             "\r\n" + why;
    }
  }
  return "";
}

std::string ReplyToken(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendReplyToken(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// SHIFTSRV

SHIFTSRV::SHIFTSRV(pageengine::PageContext& ctx, const ShiftSrvOptions& options)
    : pageengine::WebClass(ctx), options_(options) {}

SHIFTSRV::~SHIFTSRV() = default;

bool SHIFTSRV::IsStaging() const { return strPreFlg == "1"; }

std::string SHIFTSRV::IniFilePath() const {
  return Server.MapPath("./") + "/" + "./" + options_.iniName;
}

int16_t SHIFTSRV::ComIniFileLoad(const std::string& sKey, std::string& sValue,
                                 std::string& sErrMsg) {
  if (!settings_) settings_ = std::make_unique<SettingsFile>(IniFilePath());
  return settings_->Lookup(sKey, sValue, sErrMsg);
}

void SHIFTSRV::SetTableNames(const std::string& dbFlg) {
  strPreFlg = dbFlg;
  DBWork = dbFlg == "1" ? "_WORK" : "";
  if (dbFlg == "0") {
    USR_MST = "T_USER";
    SEC_MST = "T_SECTION";
    SEC_MEM = "T_SECMEMBER";
    USR_MNU = "MENU_USER";
  } else {
    USR_MST = "T_USER" + DBWork;
    SEC_MST = "T_SECTION" + DBWork;
    SEC_MEM = "T_SECMEMBER" + DBWork;
    USR_MNU = "MENU_USER" + DBWork;
  }
  PST_MST = "T_POST_MST";
  strMenuList = kMenuCodes;
  A_strMenuList = text::Split(strMenuList, ",");
  imaxMenuList = static_cast<int32_t>(A_strMenuList.size()) - 1;
}

void SHIFTSRV::WebClass_Start() {
  reqNo_ = Request.QueryString("ReqNo");
  SetTableNames(Request.QueryString("DBFlg"));

  std::string reqNo;
  for (const auto& n : ProtocolRequestNumbers()) {
    if (text::EqualsNoCase(n, reqNo_)) {
      reqNo = n;
      break;
    }
  }
  if (reqNo.empty()) {
    Response.Write("ERROR:NOREQUESTCODE");
    return;
  }

  // A change runs only for a GET: a HEAD (which a link checker or a proxy may send on its
  // own) never changes anything.
  if (IsChangeRequest(reqNo) && Request.Method() != "GET") {
    Response.SetStatus(405);
    Response.Write("ERROR:METHOD");
    return;
  }

  // Organisation data is served only inside a logged-in session of an existing user (and,
  // for the change requests, an administrator); nothing touches the data before that.
  // When the check could not run (settings, database) it has answered with that code.
  std::string err;
  if (Com_funChkSession(err) != 0) {
    if (Response.Buffer().empty()) Response.Write("ERROR:SESSIONCHECK");
    return;
  }

  // A change never stores a byte it was not sent: a value the query string's decoding would
  // have to replace is refused here, before any member sees it.
  if (IsChangeRequest(reqNo)) {
    const std::string refusal = RefuseUnstorableBytes(Request.RawQuery());
    if (!refusal.empty()) {
      Response.Write(refusal);
      return;
    }
  }

  auto q = [this](const char* name) { return Request.QueryString(name); };
  if (reqNo == "001") {
    GetServerInformation();
  } else if (reqNo == "002") {
    GetAllCount(q("S_Kbn"), q("S_OPT"));
  } else if (reqNo == "101") {
    GetAllGroupList();
  } else if (reqNo == "102") {
    const std::string col = q("S_Col"), type = q("S_Type"), opt = q("S_OPT");
    int16_t start = 0, block = 0;
    if (!ParseInt16(q("S_pos"), Request.HasQueryString("S_pos"), start) ||
        !ParseInt16(q("B_pos"), Request.HasQueryString("B_pos"), block)) {
      // The request cannot run; the engine answers it as a failed page.
      throw pageengine::PageError("ERROR:INVALIDPARAMETER");
    }
    GetAllUserList(col, type, opt, start, block);
  } else if (reqNo == "103") {
    GetSpecificGroup(q("Group_cd"), q("S_Col"), q("S_Type"));
  } else if (reqNo == "104") {
    GetSpecificMember(q("Group_cd"), q("S_Col"), q("S_Type"), q("S_OPT"));
  } else if (reqNo == "105") {
    GetGroupProperty(q("Group_cd"));
  } else if (reqNo == "106") {
    GetUserProperty(q("User_cd"));
  } else if (reqNo == "108") {
    GetUsersGroup(q("User_cd"));
  } else if (reqNo == "109") {
    GetPostMaster();
  } else if (reqNo == "110") {
    GetMenuProperty(q("User_cd"));
  } else {
    // 107 and 201-213 are served by members registered by the other libraries.
    const Member* member = options_.members ? options_.members->Find(reqNo) : nullptr;
    if (!member) {
      Response.Write("ERROR:NOTIMPLEMENTED");
      return;
    }
    (*member)(*this);
  }
}

}  // namespace orgshift
