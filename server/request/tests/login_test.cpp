// The login check under attack: what each attempt costs, how many run at once, and how
// repeated failures are slowed down. Checked by outcome (verifications counted, attempts
// refused), never by timing; the clock of the delays is the test's own.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/request/login.h"
#include "tests/support/httpkit.h"

namespace {

using orgshift::LoginGuard;
using pageengine::LoginResult;

class LoginGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(testsupport::CreateTestDb(testsupport::DbKind::SQLite, db_, err)) << err;
    auto conn = db_.Connect();
    orgtest::InsertUser(conn, {"known", "既知", "キチ", "right pw", "", "", ""});
    orgtest::InsertUser(conn, {"nopass", "無し", "ナシ", "", "", "", ""});
  }

  LoginResult Try(LoginGuard& guard, const std::string& id, const std::string& pw,
                  const std::string& addr = "192.0.2.1") {
    std::string userId;
    last_.clear();
    return guard.Check(db_.dsn, "", "", id, pw, addr, userId, last_);
  }

  // The fixture stores its hashes at the minimal cost (InsertUser), so unknown ids are
  // verified at that cost too.
  static orgshift::LoginGuardOptions Cheap() {
    orgshift::LoginGuardOptions o;
    o.storedHashCost = crypto::Cost::Minimal;
    return o;
  }
  orgshift::LoginGuardOptions Options() {
    orgshift::LoginGuardOptions o = Cheap();
    o.freeFailuresPerId = 2;
    o.freeFailuresPerAddress = 4;
    o.firstDelay = std::chrono::seconds(1);
    return o;
  }

  testsupport::TestDb db_;
  std::string last_;
  LoginGuard::Clock::time_point now_ = LoginGuard::Clock::now();
};

// Known or not, with or without a password: every attempt verifies one hash.
TEST_F(LoginGuardTest, EveryAttemptCostsOneVerification) {
  LoginGuard guard(Cheap());
  const struct {
    const char* id;
    const char* pw;
    LoginResult result;
  } cases[] = {
      {"nobody", "right pw", LoginResult::Rejected},
      {"known", "wrong", LoginResult::Rejected},
      {"nopass", "", LoginResult::Rejected},
      {"KNOWN", "right pw", LoginResult::Accepted},
  };
  for (const auto& c : cases) {
    const uint64_t before = guard.Verifications();
    EXPECT_EQ(Try(guard, c.id, c.pw, std::string("198.51.100.") + c.id), c.result) << c.id;
    EXPECT_EQ(guard.Verifications() - before, 1u) << c.id;
  }
}

// After the free failures for one id from one address, the next attempts for that id from
// there are refused unchecked (the right password too) until the delay has passed; the delay
// doubles with each further failure. Other ids from there, and that id from other addresses,
// are not affected.
TEST_F(LoginGuardTest, RepeatedFailuresForOneIdFromOneAddressWaitAGrowingDelay) {
  orgshift::LoginGuardOptions o = Options();
  o.freeFailuresPerAddress = 10;  // the address's own limit stays out of reach here
  LoginGuard guard(o, [this] { return now_; });
  const std::string guesser = "203.0.113.1";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Try(guard, "known", "wrong", guesser), LoginResult::Rejected);
  const uint64_t verified = guard.Verifications();
  EXPECT_EQ(Try(guard, "Known", "right pw", guesser), LoginResult::Refused);
  EXPECT_NE(last_.find("login refused for user \"Known\" from 203.0.113.1: too many failed logins"
                       " for this user from this address, next attempt in 1 s"),
            std::string::npos)
      << last_;
  EXPECT_EQ(guard.Verifications(), verified);
  EXPECT_EQ(Try(guard, "known", "right pw", "203.0.113.2"), LoginResult::Accepted);
  EXPECT_EQ(Try(guard, "other", "x", guesser), LoginResult::Rejected);

  now_ += std::chrono::seconds(1);
  EXPECT_EQ(Try(guard, "known", "wrong", guesser), LoginResult::Rejected);
  now_ += std::chrono::seconds(1);  // now 2 s are due
  EXPECT_EQ(Try(guard, "known", "right pw", guesser), LoginResult::Refused);
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(Try(guard, "known", "right pw", guesser), LoginResult::Accepted);
  // A good login starts the id's count from that address again.
  EXPECT_EQ(Try(guard, "known", "wrong", guesser), LoginResult::Rejected);
  EXPECT_EQ(Try(guard, "known", "right pw", guesser), LoginResult::Accepted);
}

// Wrong guesses for one id spread over many addresses, none of them flooding: the right
// password from an address that guessed no more than its share is accepted, at once and again
// and again, however many failures the id has collected elsewhere.
TEST_F(LoginGuardTest, FailuresElsewhereNeverRefuseTheRightPassword) {
  LoginGuard guard(Options(), [this] { return now_; });
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(Try(guard, "known", "wrong", "198.51.100." + std::to_string(i)),
                LoginResult::Rejected);
    }
    EXPECT_EQ(Try(guard, "known", "right pw", "192.0.2.200"), LoginResult::Accepted) << last_;
    // An address that guessed once (within its free failures) logs in too.
    EXPECT_EQ(Try(guard, "known", "right pw", "198.51.100.7"), LoginResult::Accepted) << last_;
    now_ += std::chrono::minutes(1);
  }
}

// Guessing across many ids from one address: that address waits, others do not.
TEST_F(LoginGuardTest, RepeatedFailuresFromOneAddressWait) {
  LoginGuard guard(Options(), [this] { return now_; });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Try(guard, "guess" + std::to_string(i), "x", "192.0.2.66"), LoginResult::Rejected);
  }
  EXPECT_EQ(Try(guard, "known", "right pw", "192.0.2.66"), LoginResult::Refused);
  EXPECT_NE(last_.find("from this address"), std::string::npos) << last_;
  EXPECT_EQ(Try(guard, "known", "right pw", "192.0.2.67"), LoginResult::Accepted);
  now_ += std::chrono::minutes(16);  // old failures are forgotten
  EXPECT_EQ(Try(guard, "known", "right pw", "192.0.2.66"), LoginResult::Accepted);
}

// Many wrong passwords at once: no more verifications run together than the limit. The
// product's hash cost stays, so that each verification lasts long enough for the six to overlap.
TEST_F(LoginGuardTest, VerificationsRunUnderTheLimit) {
  orgshift::LoginGuardOptions o;
  o.maxVerifications = 2;
  LoginGuard guard(o);
  std::vector<std::thread> threads;
  std::atomic<int> rejected{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::string userId, err;
      if (guard.Check(db_.dsn, "", "", "nobody" + std::to_string(t), "x",
                      "198.51.100." + std::to_string(t), userId, err) == LoginResult::Rejected) {
        ++rejected;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(rejected.load(), 6);
  EXPECT_EQ(guard.Verifications(), 6u);
  EXPECT_GE(guard.PeakVerifications(), 1);
  EXPECT_LE(guard.PeakVerifications(), 2);
}

}  // namespace
