// The mail component against a real SMTP server on loopback (aiosmtpd), read back by an
// independent decoder.
#include "platform/mail/mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/text/text.h"
#include "tests/support/smtpserver.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::Mail;
using testsupport::SmtpServer;

// Googletest builds a new fixture for each test, so each test has a server and mailbox of its own;
// the checks for exactly one mail, or none, rely on that.
class MailTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test talks to a server that did
  // not start.
  void SetUp() override { ASSERT_TRUE(smtp_.Start()); }
  SmtpServer smtp_;
};

TEST_F(MailTest, RecipientMarkersJapaneseSubjectAndBody) {
  // SMTP gives a dot at the start of a line a meaning of its own, so this line shows that body
  // text comes back with no dot lost or doubled.
  std::string body = "警告　エラー発生\r\n" + std::string(71, '-') + "\r\n.leading dot\r\n末尾\r\n";
  // A marker holds until the next one, in any case: a comes before any marker and is a plain
  // recipient, b follows "cc", and both c and d fall under "BCC".
  std::string rc = mail::SendMail(smtp_.address(), "a@example.jp\tcc\tb@example.jp\tBCC\tc@example.jp\td@example.jp",
                                  "施設予約<rsv@example.jp>", "統計処理バッチエラーログ送付", body, "");
  ASSERT_EQ(rc, "");
  auto mails = smtp_.Mails();
  // Fatal on purpose: mails[0] below would be out of range if nothing had arrived.
  ASSERT_EQ(mails.size(), 1u);
  const Mail& m = mails[0];
  EXPECT_EQ(m.subject, "統計処理バッチエラーログ送付");
  EXPECT_EQ(m.body, body);
  EXPECT_EQ(m.from, "施設予約 <rsv@example.jp>");
  EXPECT_EQ(m.envelopeFrom, "rsv@example.jp");
  EXPECT_THAT(m.to, ElementsAre("a@example.jp"));
  EXPECT_THAT(m.cc, ElementsAre("b@example.jp"));
  // The envelope names all four recipients, while the headers name two; the order of delivery is
  // left open.
  EXPECT_THAT(m.envelopeTo,
              UnorderedElementsAre("a@example.jp", "b@example.jp", "c@example.jp", "d@example.jp"));
  // Blind copies are in no header that was sent (the server adds its X- lines after them).
  // The Message-ID's random part may itself end in "c" before "@example.jp", so its line is
  // left out of the search.
  std::string headers = m.raw.substr(0, m.raw.find("X-Peer:"));
  std::string addressHeaders = headers;
  if (size_t id = addressHeaders.find("Message-ID:"); id != std::string::npos)
    addressHeaders.erase(id, addressHeaders.find('\n', id) - id);
  EXPECT_THAT(addressHeaders, ::testing::Not(HasSubstr("c@example.jp")));
  EXPECT_THAT(m.contentType, HasSubstr("text/plain"));
  // Headers are plain ASCII (RFC 2047 words).
  for (unsigned char c : headers) EXPECT_LT(c, 0x80);
}

TEST_F(MailTest, BlindCopyOnlyAndBareLocalAddresses) {
  // With "bcc" first there is no plain recipient at all, which is still a valid mail. Recipients
  // and sender are bare local names without "@".
  ASSERT_EQ(mail::SendMail(smtp_.address(), "bcc\tadmin1\tadmin2", "batch",
                           "A long subject that goes on and on, 長い件名が続きます。長い件名が続きます。長い件名が続きます。",
                           "本文\n", ""),
            "");
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0].to, IsEmpty());
  EXPECT_THAT(mails[0].envelopeTo, ElementsAre("admin1", "admin2"));
  // The subject is too long for one encoded word, so this also shows that the pieces join again
  // without stray blanks or broken characters.
  EXPECT_EQ(mails[0].subject,
            "A long subject that goes on and on, 長い件名が続きます。長い件名が続きます。長い件名が続きます。");
  // The lone LF that went in comes back as CRLF.
  EXPECT_EQ(mails[0].body, "本文\r\n");
}

TEST_F(MailTest, AddressesThatCouldInjectAreRefused) {
  // Each pair is recipients, then sender. One bad entry refuses the whole mail, even beside a good
  // address (second case), and a marker followed by empty entries counts as no recipient (last
  // case).
  const std::pair<std::string, std::string> cases[] = {
      {"bcc\tx@example.jp\r\nRCPT TO:<evil@example.jp>", "batch@example.jp"},
      {"a@example.jp>\tb@example.jp", "batch@example.jp"},
      {"a b@example.jp", "batch@example.jp"},
      {"a@example.jp,b@example.jp", "batch@example.jp"},
      {"ユーザー@example.jp", "batch@example.jp"},
      {"a@@example.jp", "batch@example.jp"},
      {"a@example.jp", "batch@example.jp\r\nBcc: evil@example.jp"},
      {"a@example.jp", "name\r\nX: y <batch@example.jp>"},
      {"", "batch@example.jp"},
      {"bcc\t\t", "batch@example.jp"},
  };
  for (const auto& [rcpt, from] : cases) {
    SCOPED_TRACE(rcpt + " / " + from);
    EXPECT_NE(mail::SendMail(smtp_.address(), rcpt, from, "s", "b", ""), "");
  }
  // An error text alone would not prove that nothing went out, so the mailbox is checked as well.
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

TEST_F(MailTest, ServerFormsAndFailures) {
  // A refusing server, a server that is down, a bad server text: each answers an error text.
  SmtpServer refusing;
  ASSERT_TRUE(refusing.Start(SmtpServer::Mode::Refuse));
  std::string refused = mail::SendMail(refusing.address(), "a@example.jp", "b@example.jp", "s", "b", "");
  EXPECT_THAT(refused, HasSubstr("550"));
  std::string down = mail::SendMail(SmtpServer::DownAddress(), "a@example.jp", "b@example.jp", "s", "b", "");
  EXPECT_NE(down, "");
  // The error text has to fit on one line.
  EXPECT_EQ(down.find('\n'), std::string::npos);
  // 99999 is above 65535, the highest TCP port.
  EXPECT_NE(mail::SendMail("127.0.0.1:99999", "a@example.jp", "b@example.jp", "s", "b", ""), "");
  EXPECT_NE(mail::SendMail("host/../x", "a@example.jp", "b@example.jp", "s", "b", ""), "");
  EXPECT_NE(mail::SendMail("", "a@example.jp", "b@example.jp", "s", "b", ""), "");
  EXPECT_THAT(smtp_.Mails(), IsEmpty());
}

TEST_F(MailTest, Attachment) {
  testsupport::TempDir dir;
  std::string file = dir.path() + "/集計.csv";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before SendMail reads it.
  std::ofstream(file, std::ios::binary) << "a,b\r\n";
  ASSERT_EQ(mail::SendMail(smtp_.address(), "a@example.jp", "b@example.jp", "s", "本文", file), "");
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].body, "本文");
  EXPECT_THAT(mails[0].contentType, HasSubstr("multipart/mixed"));
  // The file's own name, UTF-8 percent-encoded, and no folder of the sender's.
  EXPECT_THAT(mails[0].raw, HasSubstr("filename*=UTF-8''%E9%9B%86%E8%A8%88.csv\n"));
  EXPECT_THAT(mails[0].raw, ::testing::Not(HasSubstr(dir.path())));
  // An attachment that cannot be read fails the call; the mail is not sent without it.
  EXPECT_NE(mail::SendMail(smtp_.address(), "a@example.jp", "b@example.jp", "s", "b",
                           dir.path() + "/missing.txt"),
            "");
}

// The exact base64 the server receives: 76 characters a line, "=" padding, for the body and for
// an attachment (the test server stores line ends as LF); and RFC 2047 words in the header.
TEST_F(MailTest, Base64WireBytes) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/a.bin";
  std::string err;
  // The explicit length 3 keeps the leading NUL byte, at which a plain C string would end.
  ASSERT_TRUE(text::WriteFileAtomic(file, std::string("\0\xff\x10", 3),
                                    text::FileMode::Given(0644), err)) << err;
  // 150 digits and two 3-byte characters make 156 bytes. At 57 bytes to a 76-character line that
  // is 57 + 57 + 42, so the last line has 56 characters and needs no padding.
  const std::string body = "0123456789012345678901234567890123456789012345678901234567890123456789"
                           "01234567890123456789012345678901234567890123456789012345678901234567"
                           "890123456789日本";
  ASSERT_EQ(mail::SendMail(smtp_.address(), "a@example.jp", "b@example.jp", "s", body, file), "");
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& raw = mails[0].raw;
  EXPECT_THAT(raw, HasSubstr("base64\n\n"
                             "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2\n"
                             "Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIz\n"
                             "NDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg55pel5pys\n"));
  // The bytes 00 FF 10 split into the 6-bit values 0, 15, 60 and 16, which are A, P, 8 and Q.
  EXPECT_THAT(raw, HasSubstr("filename*=UTF-8''a.bin\n\nAP8Q\n"));

  // One, two and three input bytes give two, one and no "=" of padding. The long subject is cut
  // every 45 bytes: 36 ASCII bytes plus three 3-byte characters fill the first word, fifteen
  // characters the second, and two are left. 45 bytes become 60 base64 characters, 72 with the
  // word's frame, within RFC 2047's limit of 75, and no cut falls inside a character.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain subject", "plain subject"},
      {"=", "=?UTF-8?B?PQ==?="},
      {"a=", "=?UTF-8?B?YT0=?="},
      {"a=b", "=?UTF-8?B?YT1i?="},
      {"件名", "=?UTF-8?B?5Lu25ZCN?="},
      {"A long subject that goes on and on, 長い件名が続きます。長い件名が続きます。",
       "=?UTF-8?B?QSBsb25nIHN1YmplY3QgdGhhdCBnb2VzIG9uIGFuZCBvbiwg6ZW344GE5Lu2?=\r\n"
       " =?UTF-8?B?5ZCN44GM57aa44GN44G+44GZ44CC6ZW344GE5Lu25ZCN44GM57aa44GN44G+?=\r\n"
       " =?UTF-8?B?44GZ44CC?="},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::EncodeHeaderText(c.in), c.out) << c.in;
}

TEST(MailAddressTest, SafeAddressRule) {
  for (const char* ok : {"a@example.jp", "first.last+tag@sub.example.jp", "admin1", "o'neil@x.jp"})
    EXPECT_TRUE(mail::IsSafeAddress(ok)) << ok;
  // These cover an empty address, "@" first, last or twice, and characters with a meaning in
  // commands or headers.
  for (const char* bad : {"", "@example.jp", "a@", "a@b@c", "a b", "a\r\n", "<a@b>", "a,b", "a;b",
                          "\"a\"@b", "a\t@b", "日本@b"})
    EXPECT_FALSE(mail::IsSafeAddress(bad)) << bad;
}

// A subject is one header line: line breaks in it become blanks and add no header.
TEST_F(MailTest, LineBreaksInTheSubjectAddNoHeader) {
  ASSERT_EQ(mail::SendMail(smtp_.address(), "a@example.jp", "b@example.jp",
                           "s\r\nBcc: evil@example.jp\nX-Evil: 1", "b", ""),
            "");
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0].envelopeTo, ElementsAre("a@example.jp"));
  // The server stores line ends as LF, so the first empty line, which ends the headers, is found
  // as two of them.
  const std::string headers = mails[0].raw.substr(0, mails[0].raw.find("\n\n"));
  // The leading line break matters: the same words may remain inside the subject's text, and
  // become a header only at the start of a line.
  EXPECT_THAT(headers, ::testing::Not(HasSubstr("\nBcc:")));
  EXPECT_THAT(headers, ::testing::Not(HasSubstr("\nX-Evil:")));
  // A break hidden inside an encoded word would escape the searches above, so the decoded subject
  // is checked too.
  EXPECT_EQ(mails[0].subject.find('\n'), std::string::npos) << mails[0].subject;
}

}  // namespace
