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

}  // namespace
}  // namespace battest
