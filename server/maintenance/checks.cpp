// The change requests' parameter rules.
#include "server/maintenance/checks.h"

#include <map>

#include "db/access.h"
#include "db/rules.h"
#include "platform/text/dates.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "server/maintenance/common.h"

namespace maint {

namespace {

// Column lengths in characters (the schema's ids, codes, names and texts).
constexpr size_t kIdChars = orgdb::kMaxUserIdChars;  // user ids
constexpr size_t kCodeChars = 20;   // section, post and department codes
constexpr size_t kNameChars = 200;  // names, readings, post and display names
constexpr size_t kMailChars = 255;  // mail addresses and aliases
constexpr size_t kTelChars = 50;    // extension numbers
constexpr size_t kListChars = 50;   // mailing-list names
constexpr size_t kPassChars = 128;  // passwords (stored hashed; the mail tool takes them as sent)
constexpr size_t kMenuChars = 200;  // the menu list

bool IsRealDay(const std::string& s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(4, 2)),
            d = std::stoi(s.substr(6, 2));
  return y >= 1 && text::IsCalendarDate(y, m, d);
}

constexpr std::string_view kFullWidthBlank = "\xE3\x80\x80";  // U+3000

// True for a text of blanks alone, ASCII or full-width.
bool OnlyBlanks(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
    } else if (s.substr(i, kFullWidthBlank.size()) == kFullWidthBlank) {
      i += kFullWidthBlank.size();
    } else {
      return false;
    }
  }
  return true;
}

const std::map<std::string, std::vector<Rule>>& Table() {
  // Rules of the section, user and membership values shared by several requests.
  const Rule parentOrSection{"Group_cd", Form::NewId, true, kCodeChars};
  const Rule groupNm{"Group_nm", Form::Text, true, kNameChars};
  const Rule groupDsp{"Disp_NM", Form::Text, false, kNameChars};
  const Rule busho{"BUSHO_CD", Form::NewId, false, kCodeChars};
  const Rule list{"M_LIST", Form::NewId, false, kListChars};
  // A user always has both names, as the user dialog requires before it sends 204 or 205.
  const std::vector<Rule> userValues = {
      {"User_KJ", Form::Text, true, kNameChars},    {"User_KN", Form::Text, true, kNameChars},
      {"User_PS", Form::Secret, false, kPassChars}, {"Mail_AD", Form::Text, false, kMailChars},
      {"Mail_FL", Form::TrimFlag, false, 1},        {"Ext_TEL", Form::Text, false, kTelChars},
      {"Post_NM", Form::Text, false, kNameChars},   {"Disp_NM", Form::Text, false, kNameChars},
      {"Mail_UFL", Form::MailUse, false, 1},           {"Mail_NM", Form::Text, false, kNameChars},
      {"OldMail_UFL", Form::MailUse, false, 1},        {"OldAlias", Form::Text, false, kMailChars},
      {"OldAlias_FL", Form::TrimFlag, false, 1},
  };
  auto user = [&](Form idForm) {
    std::vector<Rule> r = {{"User_cd", idForm, true, kIdChars}};
    r.insert(r.end(), userValues.begin(), userValues.end());
    return r;
  };
  const Rule memberUser{"User_cd", Form::RefId, true, kIdChars};
  static const std::map<std::string, std::vector<Rule>> table = {
      {"201", {parentOrSection, groupNm, groupDsp, busho, list}},
      {"202", {parentOrSection, groupNm, groupDsp, busho, list}},
      {"203", {parentOrSection}},
      {"204", user(Form::NewId)},
      {"205", user(Form::RefId)},
      {"206", {{"User_cd", Form::RefId, true, kIdChars}}},
      {"207", {parentOrSection, {"User_cd", Form::NewId, true, kIdChars}}},
      {"208",
       {parentOrSection, memberUser, {"Primary", Form::Flag, true, 1},
        {"Post_cd", Form::NewId, false, kCodeChars}, {"ST_Ymd", Form::Date, false, 8},
        {"ED_Ymd", Form::EndDate, false, 8}}},
      {"209", {parentOrSection, memberUser}},
      {"210",
       {{"Group_cd1", Form::NewId, true, kCodeChars},
        {"Group_cd2", Form::NewId, true, kCodeChars},
        {"Group_cd3", Form::NewId, true, kCodeChars}}},
      {"211",
       {{"User_cd", Form::RefId, true, kIdChars}, {"User_cd2", Form::RefId, true, kIdChars},
        {"Group_cd", Form::NewId, true, kCodeChars}}},
      {"212",
       {{"Group_cd1", Form::NewId, true, kCodeChars},
        {"Group_cd2", Form::NewId, true, kCodeChars}}},
      {"213",
       {{"User_cd", Form::RefId, true, kIdChars}, {"User_Menu", Form::Menu, false, kMenuChars}}},
  };
  return table;
}

}  // namespace

std::string Refusal(std::string_view param, std::string_view why) {
  return "ERROR:INVALIDPARAMETER:" + std::string(param) + kCrLf + std::string(why);
}

const std::vector<Rule>& RulesOf(const std::string& reqNo) {
  static const std::vector<Rule> none;
  auto it = Table().find(reqNo);
  return it == Table().end() ? none : it->second;
}

std::string CheckValue(const Rule& rule, const std::string& value) {
  const bool flag =
      rule.form == Form::Flag || rule.form == Form::TrimFlag || rule.form == Form::MailUse;
  const std::string v = rule.form == Form::TrimFlag ? text::TrimSpaces(value) : value;
  if (v.empty()) return rule.required ? "missing" : "";
  // A required name or id of blanks alone names nothing, however many blanks it has.
  if (rule.required && OnlyBlanks(value)) return "missing";
  // The documents take a reply that begins with "ERROR:" for a failure, and ids and names
  // begin many replies (a list's first row): stored there, such a value would turn every read
  // that lists it into a failure, for every administrator.
  if ((rule.form == Form::NewId || rule.form == Form::Text) && value.rfind("ERROR:", 0) == 0) {
    return "begins as a failure reply does";
  }
  // A new id or code: the rule that the orgdb tool checks too.
  if (rule.form == Form::NewId) return orgdb::WhyNotNewId(value, rule.maxChars);
  if (text::HoldsControlCharacter(value)) return "holds a control character";
  if (!flag && text::Utf8Chars(value) > rule.maxChars) {
    return "longer than " + std::to_string(rule.maxChars) + " characters";
  }
  switch (rule.form) {
    case Form::NewId:
      break;
    case Form::RefId:
    case Form::Text:
      if (value.find(',') != std::string::npos) return "holds \",\"";
      break;
    case Form::Flag:
    case Form::TrimFlag:
      if (v != "0" && v != "1") return "not \"0\" or \"1\"";
      break;
    case Form::MailUse:
      if (v.size() != 1 || v[0] < '0' || v[0] > '3') return "not \"0\" to \"3\"";
      break;
    case Form::Date:
      if (!IsRealDay(value)) return "not a day \"YYYYMMDD\"";
      break;
    case Form::EndDate:
      if (value != "99999999" && !IsRealDay(value)) return "not a day \"YYYYMMDD\"";
      break;
    case Form::Secret:
    case Form::Menu:
      break;
  }
  return "";
}

std::string CheckParameters(const std::string& reqNo,
                            const std::function<std::string(std::string_view)>& param) {
  for (const Rule& rule : RulesOf(reqNo)) {
    const std::string why = CheckValue(rule, param(rule.param));
    if (!why.empty()) return Refusal(rule.param, why);
  }
  if (reqNo == "208") {
    // An empty start is earlier than every day and an empty end is the open end.
    const std::string start = param("ST_Ymd"), end = param("ED_Ymd");
    if (!start.empty() && start > (end.empty() ? std::string("99999999") : end)) {
      return Refusal("ST_Ymd", "after ED_Ymd");
    }
  }
  return "";
}

}  // namespace maint
