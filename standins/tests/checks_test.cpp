// The stand-ins' own acceptance rules.
#include "standins/checks.h"

#include <gtest/gtest.h>

namespace {

// Each value goes through all three checks, so a row also pins where the rules differ: ".x" passes
// as an alias but neither as an account nor as a domain.
TEST(StandinChecks, Names) {
  struct Case {
    const char* value;
    bool account, alias, domain;
  } cases[] = {
      {"taro", true, true, true},
      {"taro.y", true, true, true},
      {"t_y-1", true, true, false},       // '_' is no domain character
      {"", false, false, false},
      {"-x", false, false, false},        // would read as a switch
      {".x", false, true, false},
      {"a b", false, false, false},
      {"a=b", false, false, false},       // the alias tool takes "alias=address"
      {"a\"b", false, false, false},
      {"a\\b", false, false, false},
      {"a<b", false, false, false},
      {"a,b", false, false, false},
      {"a\nb", false, false, false},
      {"mail.example.jp", true, true, true},
      {"a..b", true, true, false},        // an empty label
      {"a-.jp", true, true, false},       // a label ending with '-'
      {"\xE5\xA4\xAA", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(standin::IsAccountName(c.value), c.account);
    EXPECT_EQ(standin::IsAliasName(c.value), c.alias);
    EXPECT_EQ(standin::IsDomainName(c.value), c.domain);
  }
  // An account name may have 64 characters; the 65th makes it refused.
  EXPECT_TRUE(standin::IsAccountName(std::string(64, 'a')));
  EXPECT_FALSE(standin::IsAccountName(std::string(65, 'a')));
  // The first label is 64 characters long, one more than the 63 DNS allows in a label.
  EXPECT_FALSE(standin::IsDomainName(std::string(64, 'a') + ".jp"));
}

// Blanks separate arguments and a run of them counts as one. Quotes must enclose a whole argument,
// and inside them a backslash may only precede a quote or another backslash; a tab is accepted
// only there.
TEST(StandinChecks, RequestLines) {
  struct Case {
    const char* line;
    bool ok;
    std::vector<std::string> args;
  } cases[] = {
      {"/m/adduser.exe -u taro -p pw", true, {"/m/adduser.exe", "-u", "taro", "-p", "pw"}},
      {"  a   b  ", true, {"a", "b"}},
      {"a \"b c\" \"\"", true, {"a", "b c", ""}},
      {"\"q\\\"uote\" \"back\\\\slash\"", true, {"q\"uote", "back\\slash"}},
      {"\"tab\there\"", true, {"tab\there"}},
      {"", true, {}},
      {"a \"open", false, {}},
      {"a \"x\"y", false, {}},
      {"a \"b\\c\"", false, {}},
      {"a -p\"secret", false, {}},
      {"a x\"y\"", false, {}},
      {"a\tb", false, {}},
      {"a\r\nQUIT", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args;
    std::string why;
    EXPECT_EQ(standin::ReadArguments(c.line, args, why), c.ok) << why;
    // For a refused line only the refusal is checked, not what is left in args.
    if (c.ok) {
      EXPECT_EQ(args, c.args);
      // What the proxy logs reads back to the same arguments.
      std::vector<std::string> again;
      // Arguments are compared rather than text, since extra blanks are lost: "  a   b  " reads as
      // a and b.
      ASSERT_TRUE(standin::ReadArguments(standin::WriteArguments(args), again, why)) << why;
      EXPECT_EQ(again, args);
    }
  }
  // CR, LF and tab each become one '?', so the six characters stay six and on one line.
  EXPECT_EQ(standin::LogSafe("a\r\nb\tc"), "a??b?c");
}

}  // namespace
