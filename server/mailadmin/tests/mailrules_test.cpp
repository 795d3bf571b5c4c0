// The web class's own rules for what may reach the mail server's tools and the proxy.
#include "server/mailadmin/mailrules.h"

#include <gtest/gtest.h>

namespace {

TEST(MailRules, WhatMayBecomeAnArgument) {
  struct Case {
    const char* value;
    bool userId, alias, domain, listName, password;
  } cases[] = {
      {"taro", true, true, true, true, true},
      {"taro.y", false, true, true, true, true},
      {"", false, false, false, false, true},        // an empty password is carried
      {"-x", false, false, false, true, true},       // would read as a switch
      {"a b", false, false, false, false, true},
      {"a=b", false, false, false, true, true},      // the alias tool takes "alias=address"
      {"a\"b", false, false, false, true, true},
      {"a\\b", false, false, false, false, true},
      {"a/b", false, true, false, false, true},      // a list name is one folder name
      {"..", false, true, true, false, true},
      {"a..b", false, true, true, false, true},
      {"a\r\nQUIT", false, false, false, false, false},  // would end the proxy's request line
      {"a\tb", false, false, false, false, false},
      {"\xE3\x83\xAA\xE3\x82\xB9\xE3\x83\x88", false, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mailadmin::IsValidUserId(c.value), c.userId);
    EXPECT_EQ(mailadmin::IsValidAlias(c.value), c.alias);
    EXPECT_EQ(mailadmin::IsValidDomain(c.value), c.domain);
    EXPECT_EQ(mailadmin::IsValidListName(c.value), c.listName);
    EXPECT_EQ(mailadmin::IsValidPassword(c.value), c.password);
  }
}

TEST(MailRules, CommandLinesRoundTrip) {
  struct Case {
    std::vector<std::string> argv;
    const char* line;
  } cases[] = {
      {{"/m/adduser.exe", "-u", "taro", "-p", "pw"}, "/m/adduser.exe -u taro -p pw"},
      {{"a", "", "b c"}, "a \"\" \"b c\""},
      {{"q\"uote", "back\\slash"}, "\"q\\\"uote\" \"back\\\\slash\""},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(mailadmin::JoinCommandLine(c.argv), c.line);
    std::vector<std::string> back;
    std::string err;
    ASSERT_TRUE(mailadmin::SplitCommandLine(c.line, back, err)) << err;
    EXPECT_EQ(back, c.argv);
  }
  std::vector<std::string> argv;
  std::string err;
  EXPECT_FALSE(mailadmin::SplitCommandLine("a \"open", argv, err));
  EXPECT_FALSE(mailadmin::SplitCommandLine("a\r\nQUIT", argv, err));
}

}  // namespace
