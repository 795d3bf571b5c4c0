// The login check of the groupware's login stand-in: the user's stored password hash in the
// live user table. The host program hands it to the page engine as its LoginCheck.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/access.h"
#include "platform/crypto/crypto.h"
#include "platform/pageengine/pageengine.h"

namespace orgshift {

struct LoginGuardOptions {
  // Password verifications running at once (each takes tens of MiB and a core for a while);
  // 0: half the cores, at least 1 and at most 4.
  int maxVerifications = 0;
  // Failures allowed before each further attempt waits: per user id from one client address,
  // per client address over all ids. There is no count per id alone: failures from elsewhere
  // never hold back the right password from an address that is not guessing.
  int freeFailuresPerId = 5;
  int freeFailuresPerAddress = 20;
  // The wait after the first failure beyond those; it doubles with each further failure.
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{60000};
  // Failures older than this are forgotten.
  std::chrono::minutes forgetAfter{15};
  // How long a login waits for a free verification; then it is refused unchecked.
  std::chrono::milliseconds slotWait{5000};
  // The deadline of the login's lookup of the user, from its start: a kept session that does
  // not answer is given up for a new one within it. 0: the login limit
  // (ORG_DB_CONNECT_TIMEOUT; none when that is 0).
  std::chrono::milliseconds lookupDeadline{0};
  // The most ids and addresses whose failures are kept; beyond it the least recently failed
  // are forgotten first. At the verification limit a guesser adds a few dozen failures a
  // second, so the entries that go are ones that would soon be forgotten anyway.
  size_t maxEntries = 100000;
  // The password verification (hash, password); empty: the stored hash's own check. Tests put
  // one here that they hold and release.
  std::function<bool(const std::string& hash, const std::string& password)> verify;
  // The cost the stored password hashes were made with. An unknown id is verified against a
  // hash of nobody's password made at this cost, so that it takes as long as a known one.
  crypto::Cost storedHashCost = crypto::Cost::Interactive;
};

// The login check as the server runs it. It reads T_USER.PASSWORD of the user (user id
// without regard to case; an exact match wins over other letter cases) from the data source
// and verifies the password against it; on Accepted, userId is the id as stored. A user id
// that does not exist, or a user row that cannot log in (orgdb::CanLogIn: no password, say),
// is verified against a hash of nobody's password, so that every attempt costs the
// same and the answer's time does not tell which ids exist; verifications run under a small
// limit; and after repeated failures for one id from one client address, or from one client
// address over all ids, further attempts from that address (for that id) are refused unchecked
// until a short, growing delay has passed (the refusal goes to the log). An attempt counts from
// its start: while attempts are under way, a further one is refused when they would bring on
// a delay should they all fail, so that attempts sent at once are checked no more often than
// the same attempts sent one after another. A login that finds no verification free within
// slotWait is refused unchecked.
class LoginGuard {
 public:
  // The longest user id there can be (the user table's limit), in characters. A longer one
  // is refused unchecked, and no more of an id than this is kept or logged.
  static constexpr size_t kMaxUserIdChars = orgdb::kMaxUserIdChars;

  using Clock = std::chrono::steady_clock;
  explicit LoginGuard(LoginGuardOptions options = {},
                      std::function<Clock::time_point()> now = &Clock::now);

  pageengine::LoginResult Check(const std::string& dsn, const std::string& dbUser,
                                const std::string& dbPassword, const std::string& userIdIn,
                                const std::string& password, const std::string& clientAddr,
                                std::string& userId, std::string& errText);
  // The same, giving on Accepted the stamp of the stored password (orgdb::PasswordStamp) that
  // the session keeps.
  pageengine::LoginResult Check(const std::string& dsn, const std::string& dbUser,
                                const std::string& dbPassword, const std::string& userIdIn,
                                const std::string& password, const std::string& clientAddr,
                                std::string& userId, std::string& stamp, std::string& errText);

  // Password verifications made so far, and the most that ran at once (for tests).
  uint64_t Verifications() const;
  int PeakVerifications() const;
  int MaxVerifications() const { return limit_; }
  // Ids and addresses whose failures or attempts are kept now (for tests).
  size_t Entries() const;

 private:
  struct Failures {
    int count = 0;    // failures not yet forgotten
    int pending = 0;  // attempts under way
    Clock::time_point last{};
    Clock::time_point blockedUntil{};
    Clock::time_point touched{};           // its last attempt or failure
    std::list<std::string>::iterator age;  // the key's place in order_
  };
  enum class Verdict { Match, Mismatch, NoSlot };
  enum class Outcome { Failure, Success, Unchecked };

  // Why an attempt for `key` may not be checked now; "" when it may.
  std::string Held(const std::string& key, int freeFailures, Clock::time_point now);
  // The key's entry, made the most recently used one.
  Failures& Touch(const std::string& key, Clock::time_point now);
  void Begin(const std::string& key, Clock::time_point now);
  void End(const std::string& key, int freeFailures, Outcome outcome, Clock::time_point now);
  void Drop(const std::string& key);
  // Forgets the entries whose failures are forgotten, then the least recently used beyond
  // maxEntries; entries with attempts under way stay.
  void Trim(Clock::time_point now);
  Verdict Verify(const std::string& hash, const std::string& password);

  LoginGuardOptions options_;
  std::function<Clock::time_point()> now_;
  int limit_;
  mutable std::mutex mutex_;
  std::condition_variable slotFree_;
  int running_ = 0;
  int peak_ = 0;
  uint64_t verifications_ = 0;
  // "id:" + upper-case id + "|" + address, "addr:" + address; and their keys, least recently
  // touched first.
  std::unordered_map<std::string, Failures> failures_;
  std::list<std::string> order_;
};

}  // namespace orgshift
