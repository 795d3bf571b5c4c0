// The parameter rules of the change requests: one table per request, checked before the
// request opens its connection, so that a value the tables or the comma-separated replies
// cannot hold is refused instead of stored.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace maint {

// Forms a parameter can take.
enum class Form {
  NewId,    // an id or code a new row or link takes: no control character, blank, "/", "\",
            // "..", or ","
  RefId,    // an id that only names an existing row: no control character and no ",", so that
            // a row stored before these rules (or by another program) can still be changed or
            // deleted
  Text,     // free text that travels in the replies: no "," and no control character
  Secret,   // a password: no control character
  Flag,     // "0" or "1"; an empty value when the rule is optional
  TrimFlag, // as Flag after blanks at both ends are dropped
  MailUse,  // a user's mail use: one digit "0" (no mail) to "3" (no restriction)
  Date,     // a real day "YYYYMMDD"
  EndDate,  // a real day or the open end "99999999"
  Menu,     // the menu list "/01/23/": no control character
};

struct Rule {
  const char* param;
  Form form;
  bool required;
  size_t maxChars;  // the column's length in characters
};

// The refusal of one parameter: "ERROR:INVALIDPARAMETER:<param>" CR LF <why>.
std::string Refusal(std::string_view param, std::string_view why);

// The rules of one change request ("201" ... "213"); empty for any other number.
const std::vector<Rule>& RulesOf(const std::string& reqNo);

// Checks the request's parameters against its rules and the rules that join two of them
// (a membership's start date not after its end date). "" when every value passes, otherwise
// the refusal of the first one that does not.
std::string CheckParameters(const std::string& reqNo,
                            const std::function<std::string(std::string_view)>& param);

// One value against one rule: "" or why it is refused.
std::string CheckValue(const Rule& rule, const std::string& value);

}  // namespace maint
