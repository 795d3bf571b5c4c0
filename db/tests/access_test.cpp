// Who can log in, and who is an administrator on a day.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/access.h"
#include "platform/crypto/crypto.h"
#include "tests/support/testdb.h"

namespace {

using testsupport::DbTest;
using testsupport::Exec;

// A failed hash is recorded as a test failure but does not stop the caller, which goes on with
// whatever h then holds.
std::string Hash(const std::string& password) {
  std::string h;
  EXPECT_TRUE(crypto::HashPassword(password, h, crypto::Cost::Minimal));
  return h;
}

// Repeats a whole string, not a byte: Repeat("漢", 50) is 50 characters but 150 bytes of UTF-8, so
// the cases at 50 and 51 show that the login's limit counts characters.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each refused row has one cause. Rows with a bad id carry the valid hash, and rows with a bad
// hash carry the id "admin", which the first row shows to be accepted.
TEST(LoginRows, OnlyARowThatAClientCanReachAndAPasswordCanMatchCanLogIn) {
  const std::string h = Hash("pw");
  struct Case {
    std::string id, hash;
    bool can;
  } cases[] = {
      {"admin", h, true},
      {"ＡＤＭＩＮ漢字", h, true},
      {Repeat("漢", 50), h, true},
      {Repeat("漢", 51), h, false},              // longer than the login reads
      {"", h, false},
      {std::string("ad\0min", 6), h, false},     // a client's NUL arrives as "?"
      {"kanri\xE3\x80\x9C", h, false},           // U+301C: a CP932 client sends U+FF5E
      {"kanri\xEF\xBD\x9E", h, true},            // U+FF5E itself
      {"P\xC3\xA4ssw", h, false},                // no CP932 form
      {"admin", "", false},                      // no password
      {"admin", "pw", false},                    // a password stored in the clear
      {"admin", "$argon2id$v=19$m=8,t=1,p=1$broken", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.hash);
    EXPECT_EQ(orgdb::CanLogIn({c.id, c.hash}), c.can);
  }
}

// Every test starts with users a, b and c, who have passwords, and n, whose stored hash is empty,
// so that n can hold memberships but never counts as someone who can log in.
class AccessTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so without this
    // check the code below would still run.
    if (HasFatalFailure() || IsSkipped()) return;
    conn_ = db_.Connect();
    AddUser("a", Hash("pw-a"));
    AddUser("b", Hash("pw-b"));
    AddUser("c", Hash("pw-c"));
    AddUser("n", "");
  }
  // The suffix becomes part of the table name, "" for the live table and "_WORK" for its staging
  // copy, while the id and hash are bound as parameters.
  void AddUser(const std::string& id, const std::string& hash, const std::string& suffix = "") {
    Exec(conn_,
         "INSERT INTO T_USER" + suffix +
             " (USER_ID, NAME_KJ, NAME_KN, PASSWORD, PASSWORD_YMD, MAIL, IMAIL_FLG, MAIL_USE_FLG,"
             " MAIL_NM, EXT_TEL, POST_NM, DSP_NM, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES (?, "
             "'N', 'N', ?, '20200101', '', '0', '0', '', '', '', '', '3', '20200101', '000000', "
             "'t')",
         {id, hash});
  }
  // Days are YYYYMMDD text. Both st and ed belong to the span, and an ed of "99999999" means an
  // open end.
  struct Span {
    std::string sec, user, st, ed;
  };
  // Replaces all memberships in the table with this suffix and leaves the other copy alone.
  // USER_SEQ runs from 1 across the whole list, whatever the section.
  void Memberships(const std::vector<Span>& spans, const std::string& suffix = "") {
    Exec(conn_, "DELETE FROM T_SECMEMBER" + suffix);
    int seq = 0;
    for (const Span& s : spans) {
      Exec(conn_,
           "INSERT INTO T_SECMEMBER" + suffix +
               " (SEC_CD, USER_ID, SEC_KBN, USER_SEQ, POST_CD, ST_YMD, ED_YMD, UPD_KBN, UPD_YMD,"
               " UPD_HMS, UPD_USR) VALUES (?, ?, '0', ?, '', ?, ?, '3', '20200101', '000000', 't')",
           {s.sec, s.user, std::to_string(++seq), s.st, s.ed});
    }
  }
  std::string FirstDay(const std::string& today, const std::string& suffix = "") {
    std::string day, err;
    EXPECT_TRUE(orgdb::FirstDayWithoutAdministrator(conn_, suffix, today, day, err)) << err;
    return day;
  }
  odbc::Connection conn_;
};

// The expected day is the first one, from today on, that no usable "ADMN" membership covers, or
// "99999999" if there is none. In the chain of three, a's end on 20260520 is covered by b until
// 20260701, c follows on 20260702 and ends on 20270101, which gives 20270102.
TEST_P(AccessTest, TheFirstDayWithoutAnAdministrator) {
  const std::string today = "20260510";
  struct Case {
    const char* what;
    std::vector<Span> spans;
    std::string day;
  } cases[] = {
      {"nobody", {}, today},
      {"open end", {{"ADMN", "a", "20000101", "99999999"}}, "99999999"},
      {"ends", {{"ADMN", "a", "20000101", "20260520"}}, "20260521"},
      {"ends today", {{"ADMN", "a", "20000101", today}}, "20260511"},
      {"starts tomorrow", {{"ADMN", "a", "20260511", "99999999"}}, today},
      {"a successor from the next day, across a month",
       {{"ADMN", "a", "20000101", "20260531"}, {"ADMN", "b", "20260601", "99999999"}},
       "99999999"},
      {"a successor a day late",
       {{"ADMN", "a", "20000101", "20260520"}, {"ADMN", "b", "20260522", "99999999"}},
       "20260521"},
      {"one span inside another",
       {{"ADMN", "b", "20260501", "20260520"}, {"ADMN", "a", "20000101", "20260531"}},
       "20260601"},
      {"a chain of three",
       {{"ADMN", "a", "20000101", "20260520"}, {"ADMN", "b", "20260515", "20260701"},
        {"ADMN", "c", "20260702", "20270101"}},
       "20270102"},
      {"no password", {{"ADMN", "n", "20000101", "99999999"}}, today},
      {"a membership naming the user in other letters",
       {{"admn", "A", "20000101", "99999999"}},
       "99999999"},
      {"no such user", {{"ADMN", "ghost", "20000101", "99999999"}}, today},
      {"another section", {{"0001", "a", "20000101", "99999999"}}, today},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Memberships(c.spans);
    EXPECT_EQ(FirstDay(today), c.day);
  }
  // An end that is no real day (typed by hand) still ends its span, and the next one is
  // reached after it.
  Memberships({{"ADMN", "a", "20000101", "20261399"}, {"ADMN", "b", "20270101", "99999999"}});
  // Eight-digit days sort as text in date order, so the comparisons below hold the result between
  // the two spans without fixing which day it is.
  const std::string day = FirstDay(today);
  EXPECT_GT(day, "20261399");
  // The copy has its own users as well as its own memberships, so a must exist in T_USER_WORK
  // before a membership there can count.
  EXPECT_LT(day, "20270101");
  // The staging copy is asked on its own.
  AddUser("a", Hash("pw-a"), "_WORK");
  Memberships({}, "");
  Memberships({{"ADMN", "a", "20000101", "99999999"}}, "_WORK");
  EXPECT_EQ(FirstDay(today, "_WORK"), "99999999");
  EXPECT_EQ(FirstDay(today), today);
  std::string err, out;
  // An unacceptable suffix is reported by the return value, not as a day.
  EXPECT_FALSE(orgdb::FirstDayWithoutAdministrator(conn_, "; DROP", today, out, err));
}

// The span of a counts on its first and last day, 20260101 and 20260520, and not on the day before
// or after. n fails for want of a password, b for being in another section.
TEST_P(AccessTest, AdministratorOnADayAndTheLoginsDecision) {
  Memberships({{"ADMN", "a", "20260101", "20260520"}, {"ADMN", "n", "20000101", "99999999"},
               {"0001", "b", "20000101", "99999999"}});
  struct Case {
    std::string user, day;
    bool admin;
  } cases[] = {
      {"a", "20260101", true},  {"a", "20260520", true},   {"A", "20260301", true},
      {"a", "20251231", false}, {"a", "20260521", false},  {"n", "20260301", false},
      {"b", "20260301", false}, {"ghost", "20260301", false}, {"", "20260301", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.day);
    // Starting from the opposite of the expected answer makes a call that never sets admin fail
    // the check.
    bool admin = !c.admin;
    std::string err;
    ASSERT_TRUE(orgdb::IsAdministratorOn(conn_, c.user, c.day, admin, err)) << err;
    EXPECT_EQ(admin, c.admin);
  }
  struct Login {
    std::string id, password;
    bool accepted;
    // The id as T_USER holds it, so a login as "A" yields "a"; it stays empty when the login is
    // refused.
    std::string stored;
  } logins[] = {
      {"a", "pw-a", true, "a"}, {"A", "pw-a", true, "a"}, {"a", "pw-b", false, ""},
      {"n", "", false, ""},     {"ghost", "x", false, ""},
  };
  for (const auto& l : logins) {
    SCOPED_TRACE(l.id);
    bool accepted = !l.accepted;
    std::string userId, err;
    // A refused login is still a successful call: the return value reports errors, and accepted
    // carries the decision.
    ASSERT_TRUE(orgdb::LoginAccepts(conn_, l.id, l.password, userId, accepted, err)) << err;
    EXPECT_EQ(accepted, l.accepted);
    EXPECT_EQ(userId, l.stored);
  }
}

TEST_P(AccessTest, TheDatabaseFindsAUserUnderTheSpellingsThatNameIt) {
  // The database's comparison of ids is SameUserId's: ASCII letters in any case, nothing wider.
  for (const char* id : {"Taro", "\xEF\xBC\xB4\xEF\xBC\xA1", "\xCE\xB1x"}) AddUser(id, Hash("p"));
  // "\xCE\xB1X" differs from a stored id only in an ASCII letter and must find it, while
  // "\xCE\x91x" differs in another byte and must not.
  const char* const spellings[] = {"Taro", "taro", "TARO", "t\xEF\xBD\x81ro",
                                   "\xEF\xBC\xB4\xEF\xBC\xA1", "\xEF\xBD\x94\xEF\xBD\x81",
                                   "\xEF\xBC\xB4\xEF\xBD\x81", "\xCE\xB1x", "\xCE\xB1X",
                                   "\xCE\x91x"};
  std::string err;
  ASSERT_TRUE(orgdb::CheckIdComparison(conn_, err)) << err;
  for (const char* s : spellings) {
    SCOPED_TRACE(s);
    orgdb::LoginRow row;
    bool found = false;
    ASSERT_TRUE(orgdb::FindLoginRow(conn_, s, row, found, err)) << err;
    std::vector<std::string> named;
    for (const auto& r : testsupport::Rows(conn_, "SELECT USER_ID FROM T_USER WHERE USER_ID = ?", {s})) {
      named.push_back(r[0]);
    }
    std::vector<std::string> same;
    // Has to list every id in T_USER, the four from SetUp and the three added above, or a match
    // found by the database could be missing here.
    for (const char* id : {"a", "b", "c", "n", "Taro", "\xEF\xBC\xB4\xEF\xBC\xA1", "\xCE\xB1x"}) {
      if (orgdb::SameUserId(id, s)) same.push_back(id);
    }
    // No two stored ids are equal under this comparison, so each list holds at most one id and the
    // query needs no ORDER BY.
    EXPECT_EQ(named, same);
    EXPECT_EQ(found, !same.empty());
    if (found) {
      EXPECT_EQ(row.userId, same.front());
    }
    // Keys must be equal exactly when SameUserId holds: "TARO" shares the key of "taro", and
    // "\xCE\xB1x" does not.
    EXPECT_EQ(orgdb::UserIdKey(s) == orgdb::UserIdKey("taro"), orgdb::SameUserId(s, "taro"));
  }
}

INSTANTIATE_TEST_SUITE_P(Db, AccessTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
