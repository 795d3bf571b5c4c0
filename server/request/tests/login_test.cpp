// The login check under attack: what each attempt costs, how many run at once, and how
// repeated failures are slowed down. Checked by outcome (verifications counted, attempts
// refused), never by timing; the clock of the delays is the test's own.
#include <signal.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/request/login.h"
#include "tests/support/httpkit.h"
#include "tests/support/wait.h"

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

  // Gives every attempt its own reply text; many threads use it at once.
  LoginResult TryFrom(LoginGuard& guard, const std::string& id, const std::string& pw,
                      const std::string& addr) {
    std::string userId, err;
    return guard.Check(db_.dsn, "", "", id, pw, addr, userId, err);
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

// A password verification the test holds until it lets all of them go.
class HeldVerification {
 public:
  std::function<bool(const std::string&, const std::string&)> Fn() {
    return [this](const std::string& hash, const std::string& pw) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      go_.wait(lock, [this] { return released_; });
      return crypto::VerifyPassword(hash, pw);
    };
  }
  int Entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    go_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable go_;
  int entered_ = 0;
  bool released_ = false;
};

// 60 guesses for one id from one address, sent one after another or all at once (released
// together, and held in their verification until every other has been answered): either way
// six are checked and the rest refused unchecked, the right password afterwards too. The
// clock stands still, so no delay runs out on the way.
TEST_F(LoginGuardTest, GuessesSentAtOnceGetNoMoreChecksThanOneAfterAnother) {
  orgshift::LoginGuardOptions o = Cheap();
  o.maxVerifications = 2;
  o.slotWait = std::chrono::minutes(5);
  const int guesses = 60, checked = o.freeFailuresPerId + 1;
  {
    SCOPED_TRACE("one after another");
    LoginGuard guard(o, [this] { return now_; });
    int refused = 0;
    for (int i = 0; i < guesses; ++i) {
      refused += TryFrom(guard, "known", "wrong " + std::to_string(i), "203.0.113.9") ==
                 LoginResult::Refused;
    }
    EXPECT_EQ(guard.Verifications(), static_cast<uint64_t>(checked));
    EXPECT_EQ(refused, guesses - checked);
    EXPECT_EQ(TryFrom(guard, "known", "right pw", "203.0.113.9"), LoginResult::Refused);
  }
  {
    SCOPED_TRACE("all at once");
    HeldVerification held;
    o.verify = held.Fn();
    LoginGuard guard(o, [this] { return now_; });
    std::barrier start(guesses);
    std::atomic<int> refused{0}, rejected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < guesses; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const LoginResult r = TryFrom(guard, "known", "wrong " + std::to_string(i), "203.0.113.9");
        ++(r == LoginResult::Refused ? refused : rejected);
      });
    }
    const bool allRefused = testsupport::WaitUntil(
        [&] { return refused.load() >= guesses - checked; }, std::chrono::seconds(60));
    held.Release();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(allRefused);
    EXPECT_EQ(guard.Verifications(), static_cast<uint64_t>(checked));
    EXPECT_EQ(rejected.load(), checked);
    EXPECT_EQ(refused.load(), guesses - checked);
    EXPECT_EQ(TryFrom(guard, "known", "right pw", "203.0.113.9"), LoginResult::Refused);
  }
}

// A login that finds no verification free within its wait is refused unchecked, and counts as
// no failure: the waiting one is checked as usual.
TEST_F(LoginGuardTest, AFullVerificationLimitRefusesAfterTheWait) {
  orgshift::LoginGuardOptions o = Cheap();
  o.maxVerifications = 1;
  o.slotWait = std::chrono::milliseconds(0);
  HeldVerification held;
  o.verify = held.Fn();
  LoginGuard guard(o, [this] { return now_; });
  LoginResult first = LoginResult::Failed;
  std::thread holder([&] { first = TryFrom(guard, "known", "right pw", "192.0.2.5"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return held.Entered() == 1; }));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Try(guard, "known", "right pw", "192.0.2.6"), LoginResult::Refused);
  }
  EXPECT_NE(last_.find("login refused for user \"known\" from 192.0.2.6: no password check free"
                       " within 0 ms"),
            std::string::npos)
      << last_;
  held.Release();
  holder.join();
  EXPECT_EQ(first, LoginResult::Accepted);
  EXPECT_EQ(guard.Verifications(), 1u);
  EXPECT_EQ(Try(guard, "known", "right pw", "192.0.2.6"), LoginResult::Accepted);
}

// When the table of failures is full, the least recently failed entries go, not every entry at
// once: a block made after older failures holds through a flood of failures from new
// addresses.
TEST_F(LoginGuardTest, AFullTableDropsItsOldestEntriesAndKeepsRecentBlocks) {
  orgshift::LoginGuardOptions o = Options();
  o.maxEntries = 6;  // three addresses with one id each
  LoginGuard guard(o, [this] { return now_; });
  for (const char* filler : {"198.51.100.1", "198.51.100.2"}) {
    EXPECT_EQ(Try(guard, "nobody", "x", filler), LoginResult::Rejected);
  }
  now_ += std::chrono::milliseconds(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Try(guard, "known", "wrong", "203.0.113.7"), LoginResult::Rejected);
  EXPECT_EQ(Try(guard, "known", "right pw", "203.0.113.7"), LoginResult::Refused);
  // New addresses fail while the guesser waits: each pushes out the oldest entries, the
  // fillers' (the guesser's would go next).
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Try(guard, "nobody", "x", "192.0.2." + std::to_string(100 + i)),
              LoginResult::Rejected);
    EXPECT_EQ(Try(guard, "known", "right pw", "203.0.113.7"), LoginResult::Refused) << i;
  }
  // The fillers' failures are gone: each may fail twice more before it waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Try(guard, "nobody", "x", "198.51.100.1"), LoginResult::Rejected);
  EXPECT_EQ(Try(guard, "nobody", "x", "198.51.100.1"), LoginResult::Refused);
}

// No user id is longer than the user table allows: a longer one is refused before the database
// or a verification sees it, leaves nothing in the guard, and its log line keeps only as much of
// it as an id can hold (cut between characters).
TEST_F(LoginGuardTest, IdsLongerThanAnyUserHasAreRefusedUncheckedAndLoggedShort) {
  LoginGuard guard(Cheap());
  std::string fifty;
  for (size_t i = 0; i < LoginGuard::kMaxUserIdChars; ++i) fifty += "漢";
  for (const std::string& id : {std::string(8000, 'x'), fifty + "a", fifty + fifty}) {
    SCOPED_TRACE(id.size());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Try(guard, id, "x"), LoginResult::Refused);
    EXPECT_LT(last_.size(), 400u) << last_;
    EXPECT_NE(last_.find(id.substr(0, id[0] == 'x' ? 50 : fifty.size()) + "...\" from"),
              std::string::npos)
        << last_;
  }
  EXPECT_EQ(guard.Verifications(), 0u);
  EXPECT_EQ(guard.Entries(), 0u);
  // An id of the longest length is checked as any other.
  EXPECT_EQ(Try(guard, fifty, "x"), LoginResult::Rejected);
  EXPECT_EQ(guard.Verifications(), 1u);
}

// Entries whose failures are forgotten go with the next attempt, so the table holds only the
// ids and addresses that failed lately, however many failed before.
TEST_F(LoginGuardTest, ExpiredEntriesAreSweptByTheNextAttempt) {
  const orgshift::LoginGuardOptions o = Options();
  LoginGuard guard(o, [this] { return now_; });
  for (int i = 0; i < 300; ++i) {
    now_ += std::chrono::seconds(1);
    EXPECT_EQ(Try(guard, "id" + std::to_string(i), "x", "198.51.100." + std::to_string(i % 200)),
              LoginResult::Rejected);
  }
  EXPECT_EQ(guard.Entries(), 500u);  // 300 ids, 200 addresses
  // Past the forgetting time of the first 100 ids' failures (seconds 1 to 100), not yet of
  // any address's (each last failed in second 101 or later).
  now_ += o.forgetAfter - std::chrono::seconds(199);
  EXPECT_EQ(Try(guard, "known", "right pw", "203.0.113.9"), LoginResult::Accepted);
  EXPECT_EQ(guard.Entries(), 400u);
  now_ += std::chrono::hours(1);
  EXPECT_EQ(Try(guard, "nobody", "x", "203.0.113.10"), LoginResult::Rejected);
  EXPECT_EQ(guard.Entries(), 2u);
}

// Many wrong passwords at once: no more verifications run together than the limit. The
// product's hash cost stays, so that each verification lasts long enough for the six to overlap.
TEST_F(LoginGuardTest, VerificationsRunUnderTheLimit) {
  orgshift::LoginGuardOptions o;
  o.maxVerifications = 2;
  // What is measured is how many run at once, not how long a login waits for its turn: on a
  // busy machine four queued verifications of the product's cost can take longer than the
  // product's wait, which would refuse a login unchecked and prove nothing about the limit.
  o.slotWait = std::chrono::minutes(10);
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

// A kept session that stalled while it waited between logins (its server process hangs, here
// stopped; a link that dropped does the same): the next login's lookup, a read, gives it up
// within half the login's deadline and reads again on a new session, well before the
// statement limit, and the login goes through instead of failing as a database that does not
// answer.
TEST(LoginGuardPostgres, ALookupOnAStalledKeptSessionIsReadAgainOnANewOne) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(testsupport::DbKind::Postgres, db, errText)) << errText;
  odbc::Connection admin = db.Connect();  // its own session, never kept
  orgtest::InsertUser(admin, {"known", "既知", "キチ", "right pw", "", "", ""});
  // As the service runs, with a statement limit longer than the lookup's deadline.
  odbc::LimitStatements(10);
  odbc::KeepConnections(2);
  struct Restored {
    ~Restored() {
      odbc::KeepConnections(0);
      odbc::LimitStatements(0);
    }
  } restored;
  orgshift::LoginGuardOptions o;
  o.storedHashCost = crypto::Cost::Minimal;
  o.lookupDeadline = std::chrono::seconds(4);
  LoginGuard guard(o);
  std::string userId, err;
  ASSERT_EQ(guard.Check(db.dsn, db.user, db.password, "known", "right pw", "192.0.2.9", userId,
                        err),
            LoginResult::Accepted)
      << err;
  ASSERT_EQ(odbc::KeptConnections(), 1);
  const auto kept = testsupport::Rows(
      admin,
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
      "pid <> pg_backend_pid() AND backend_type = 'client backend'");
  ASSERT_EQ(kept.size(), 1u);
  const pid_t backend = std::atoi(kept[0][0].c_str());
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{backend};
  err.clear();
  EXPECT_EQ(guard.Check(db.dsn, db.user, db.password, "known", "right pw", "192.0.2.9", userId,
                        err),
            LoginResult::Accepted)
      << err;
}

}  // namespace
