#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

namespace {

TEST(Crypto, PasswordHashes) {
  std::string fast, strong;
  ASSERT_TRUE(crypto::HashPassword("pw", fast, crypto::Cost::Minimal));
  ASSERT_TRUE(crypto::HashPassword("pw", strong));
  EXPECT_NE(fast, strong);                       // salted, and the limits are part of the hash
  // Never the password itself (one with a blank, which the hash's own alphabet lacks: a short
  // one like "pw" turns up by chance in the salt's base64 now and then).
  std::string phrase;
  ASSERT_TRUE(crypto::HashPassword("open sesame", phrase, crypto::Cost::Minimal));
  EXPECT_EQ(phrase.find("open sesame"), std::string::npos);
  EXPECT_TRUE(crypto::VerifyPassword(phrase, "open sesame"));
  struct Case {
    const std::string* hash;
    const char* password;
    bool matches;
  } cases[] = {
      {&fast, "pw", true},   {&strong, "pw", true},  {&fast, "PW", false},
      {&fast, "", false},    {&fast, "pw ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(crypto::VerifyPassword(*c.hash, c.password), c.matches);
  }
  EXPECT_FALSE(crypto::VerifyPassword("", ""));
  EXPECT_FALSE(crypto::VerifyPassword("not a hash", "pw"));
  std::string empty;
  ASSERT_TRUE(crypto::HashPassword("", empty, crypto::Cost::Minimal));
  EXPECT_TRUE(crypto::VerifyPassword(empty, ""));
}

TEST(Crypto, RandomHex) {
  const std::string a = crypto::RandomHex(16), b = crypto::RandomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(crypto::RandomHex(0), "");
}

TEST(Crypto, Base64StandardAlphabetAndPadding) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xfb\xff\xbf", "+/+/"},  // the two last letters of the alphabet, never "-" or "_"
      {std::string(60, 'a'),     // no line break however long
       "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::Base64(c.in), c.out) << c.in;
}

}  // namespace
