// The framework's hand-over to the mail component, against a real SMTP server on loopback
// (the component itself is tested in platform/mail).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "batch/framework/testing/harness.h"
#include "batch/framework/errmail.h"

namespace battest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(smtp_.Start()); }
  SmtpServer smtp_;
};

TEST_F(MailTest, FrameworkHandOverOnceOrPerCommaElement) {
  std::string err;
  ASSERT_EQ(bat::Bat_funSendMail(smtp_.address(), "bcc\ta@example.jp,bcc\tb@example.jp",
                                 "batch@example.jp", "件名", "本文\r\n", "", err), 0) << err;
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_THAT(mails[0].envelopeTo, ElementsAre("a@example.jp"));
  EXPECT_THAT(mails[1].envelopeTo, ElementsAre("b@example.jp"));

  // The first failing element stops the rest; its answer is the error text.
  EXPECT_EQ(bat::Bat_funSendMail(smtp_.address(), "bad address,c@example.jp", "batch@example.jp",
                                 "s", "b", "", err), -1);
  EXPECT_THAT(err, HasSubstr("bad address"));
  EXPECT_EQ(smtp_.Mails().size(), 2u);

  EXPECT_EQ(bat::Bat_funSendMailOnce(SmtpServer::DownAddress(), "a@example.jp", "batch@example.jp",
                                     "s", "b", "", err), -1);
  EXPECT_NE(err, "");
}

// The one rule for every address a batch mails to: a user id is a plain local part, joined to
// the domain as the sender is; anything else gives no address at all.
TEST(MailAddressTest, PlainLocalPartRule) {
  struct Case {
    const char* userId;
    const char* domain;
    const char* address;  // "" refused
  };
  const Case cases[] = {
      {"u1", "example.jp", "u1@example.jp"},
      {"first.last+tag", " mail.example.jp ", "first.last+tag@mail.example.jp"},
      {"o'neil", "@example.jp", "o'neil@example.jp"},
      {"u1", "", "u1"},
      {"evil@attacker.example\tx", "example.jp", ""},   // a tab splits the recipient list
      {"evil@attacker.example", "", ""},                // no outside address, whatever the domain
      {"evil@attacker.example", "example.jp", ""},
      {"a b", "example.jp", ""},
      {"a\r\nRCPT TO:<x@y>", "example.jp", ""},
      {"a,b", "example.jp", ""},
      {"<a>", "example.jp", ""},
      {"\"a\"", "example.jp", ""},
      {"日本", "example.jp", ""},
      {"", "example.jp", ""},
      {"u1", "exa mple.jp", ""},                        // the whole must still be safe
  };
  for (const Case& c : cases)
    EXPECT_EQ(bat::Bat_strPlainMailAddress(c.userId, c.domain), c.address) << c.userId;
}

}  // namespace
}  // namespace battest
