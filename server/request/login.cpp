#include "server/request/login.h"

#include <algorithm>
#include <thread>

#include "db/access.h"
#include "platform/crypto/crypto.h"
#include "platform/odbc/odbc.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace orgshift {

namespace {

using pageengine::LoginResult;

// Finds the stored hash of a user; false with errText when the database cannot be asked.
// An unknown user, or one that cannot log in (no password, a damaged hash, an id no client
// can send), gives an empty hash.
// The lookup ends by `deadline` (none when 0): a kept session that stalled (a server process
// that hangs, a link that dropped while it waited) costs half of it, and the read runs again on
// a new session.
bool LookupHash(const std::string& dsn, const std::string& dbUser, const std::string& dbPassword,
                const std::string& userIdIn, std::chrono::milliseconds deadline,
                std::string& foundId, std::string& hash, std::string& errText) {
  const auto start = std::chrono::steady_clock::now();
  odbc::Connection db;
  odbc::Error err;
  if (!db.Open(dsn, dbUser, dbPassword, err)) {
    errText = "login: cannot open data source " + dsn + ": " + err.StandardText();
    return false;
  }
  if (deadline.count() > 0) db.SetDeadline(start + deadline);
  orgdb::LoginRow row;
  bool found = false;
  const bool asked = orgdb::FindLoginRow(db, userIdIn, row, found, errText);
  // Only read from: a failed close cannot change the result.
  static_cast<void>(db.Close(err));
  if (!asked) {
    errText = "login: " + errText;
    return false;
  }
  if (found && orgdb::CanLogIn(row)) {
    foundId = row.userId;
    hash = row.passwordHash;
  }
  return true;
}

// A hash of a random password nobody knows, made with the cost of the stored ones (each made
// once, when first needed).
const std::string& DummyHash(crypto::Cost cost) {
  const auto make = [](crypto::Cost c) {
    std::string h;
    crypto::HashPassword(crypto::RandomHex(32), h, c);
    return h;
  };
  if (cost == crypto::Cost::Minimal) {
    static const std::string minimal = make(crypto::Cost::Minimal);
    return minimal;
  }
  static const std::string interactive = make(crypto::Cost::Interactive);
  return interactive;
}

}  // namespace

LoginGuard::LoginGuard(LoginGuardOptions options, std::function<Clock::time_point()> now)
    : options_(options), now_(std::move(now)) {
  limit_ = options_.maxVerifications;
  if (limit_ <= 0) {
    limit_ = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
  }
}

uint64_t LoginGuard::Verifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return verifications_;
}

int LoginGuard::PeakVerifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

std::string LoginGuard::Held(const std::string& key, int freeFailures, Clock::time_point now) {
  auto it = failures_.find(key);
  if (it == failures_.end()) return "";
  Failures& f = it->second;
  if (f.count > 0 && now - f.last > options_.forgetAfter) {
    f.count = 0;
    f.blockedUntil = {};
    if (f.pending == 0) {
      Drop(key);
      return "";
    }
  }
  if (now < f.blockedUntil) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(f.blockedUntil - now).count();
    return ", next attempt in " + std::to_string((ms + 999) / 1000) + " s";
  }
  // Should the attempts under way all fail, this one would have to wait.
  if (f.pending > 0 && f.count + f.pending > freeFailures) return ", others still being checked";
  return "";
}

size_t LoginGuard::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_.size();
}

LoginGuard::Failures& LoginGuard::Touch(const std::string& key, Clock::time_point now) {
  auto [it, added] = failures_.try_emplace(key);
  if (added) {
    it->second.age = order_.insert(order_.end(), key);
  } else {
    order_.splice(order_.end(), order_, it->second.age);
  }
  it->second.touched = now;
  return it->second;
}

void LoginGuard::Begin(const std::string& key, Clock::time_point now) {
  ++Touch(key, now).pending;
}

void LoginGuard::End(const std::string& key, int freeFailures, Outcome outcome,
                     Clock::time_point now) {
  auto it = failures_.find(key);
  if (it == failures_.end()) return;  // not reached: an entry with attempts under way stays
  Failures& f = it->second;
  --f.pending;
  if (outcome == Outcome::Failure) {
    Touch(key, now);
    if (f.count > 0 && now - f.last > options_.forgetAfter) f.count = 0;
    ++f.count;
    f.last = now;
    const int over = f.count - freeFailures;
    if (over > 0) {
      auto delay = options_.firstDelay;
      for (int i = 1; i < over && delay < options_.maxDelay; ++i) delay *= 2;
      f.blockedUntil = now + std::min(delay, options_.maxDelay);
    }
  } else if (outcome == Outcome::Success) {
    f.count = 0;
    f.blockedUntil = {};
  }
  if (f.count == 0 && f.pending == 0) Drop(key);
}

void LoginGuard::Drop(const std::string& key) {
  auto it = failures_.find(key);
  order_.erase(it->second.age);
  failures_.erase(it);
}

void LoginGuard::Trim(Clock::time_point now) {
  // The list runs from the least recently touched, and an entry untouched for forgetAfter has
  // its failures forgotten: the sweep stops at the first recent one, so each login pays only
  // for the entries that expired since the last.
  for (auto it = order_.begin(); it != order_.end();) {
    const std::string key = *it++;
    const Failures& f = failures_.at(key);
    if (now - f.touched <= options_.forgetAfter) break;
    if (f.pending == 0) Drop(key);
  }
  // Entries with attempts under way stay; they are few (one per worker at most) and recent.
  for (auto it = order_.begin(); failures_.size() > options_.maxEntries && it != order_.end();) {
    const std::string key = *it++;
    if (failures_.at(key).pending == 0) Drop(key);
  }
}

LoginGuard::Verdict LoginGuard::Verify(const std::string& hash, const std::string& password) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!slotFree_.wait_for(lock, options_.slotWait, [&] { return running_ < limit_; })) {
      return Verdict::NoSlot;
    }
    ++running_;
    ++verifications_;
    peak_ = std::max(peak_, running_);
  }
  const bool ok = options_.verify ? options_.verify(hash, password)
                                  : crypto::VerifyPassword(hash, password);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  slotFree_.notify_one();
  return ok ? Verdict::Match : Verdict::Mismatch;
}

pageengine::LoginResult LoginGuard::Check(const std::string& dsn, const std::string& dbUser,
                                          const std::string& dbPassword,
                                          const std::string& userIdIn,
                                          const std::string& password,
                                          const std::string& clientAddr, std::string& userId,
                                          std::string& errText) {
  std::string stamp;
  return Check(dsn, dbUser, dbPassword, userIdIn, password, clientAddr, userId, stamp, errText);
}

pageengine::LoginResult LoginGuard::Check(const std::string& dsn, const std::string& dbUser,
                                          const std::string& dbPassword,
                                          const std::string& userIdIn,
                                          const std::string& password,
                                          const std::string& clientAddr, std::string& userId,
                                          std::string& stamp, std::string& errText) {
  if (!crypto::Ready()) {
    errText = "libsodium could not be initialised";
    return LoginResult::Failed;
  }
  if (userIdIn.empty()) return LoginResult::Rejected;
  // No user has a longer id: such an id is refused without a look at the database or a count,
  // and only its first characters reach the log.
  const std::string_view kept = text::Utf8Head(userIdIn, kMaxUserIdChars);
  if (kept.size() < userIdIn.size()) {
    errText = "login refused for user \"" + std::string(kept) + "...\" from " +
              clientAddr + ": a user id has at most " + std::to_string(kMaxUserIdChars) +
              " characters";
    return LoginResult::Refused;
  }
  const std::string idKey = "id:" + orgdb::UserIdKey(userIdIn) + "|" + clientAddr;
  const std::string addrKey = "addr:" + clientAddr;
  const std::string refused = "login refused for user \"" + userIdIn + "\" from " + clientAddr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    std::string why = Held(idKey, options_.freeFailuresPerId, now);
    const bool byId = !why.empty();
    if (!byId) why = Held(addrKey, options_.freeFailuresPerAddress, now);
    if (!why.empty()) {
      errText = refused + ": too many failed logins " +
                (byId ? "for this user from this address" : "from this address") + why;
      return LoginResult::Refused;
    }
    // The attempt counts from here on, until it ends.
    Begin(idKey, now);
    Begin(addrKey, now);
    Trim(now);
  }
  // The attempt ends on every way out of here, an exception included: unchecked unless the
  // password was checked, so that no count stays raised.
  Outcome outcome = Outcome::Unchecked;
  struct OnExit {
    std::function<void()> run;
    ~OnExit() { run(); }
  } ending{[&] {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    End(idKey, options_.freeFailuresPerId, outcome, now);
    // The address keeps its count until it is forgotten, so that one good login does not
    // reset guessing from there.
    End(addrKey, options_.freeFailuresPerAddress,
        outcome == Outcome::Success ? Outcome::Unchecked : outcome, now);
  }};
  std::string foundId, hash;
  const std::chrono::milliseconds deadline =
      options_.lookupDeadline.count() > 0
          ? options_.lookupDeadline
          : std::chrono::milliseconds(std::chrono::seconds(odbc::LoginTimeoutSeconds()));
  if (!LookupHash(dsn, dbUser, dbPassword, userIdIn, deadline, foundId, hash, errText)) {
    return odbc::SaysLoginRefused(errText) ? LoginResult::DbRefused : LoginResult::Failed;
  }
  // Unknown users and users without a password cost a verification too.
  const bool known = !hash.empty();
  const Verdict verdict = Verify(known ? hash : DummyHash(options_.storedHashCost), password);
  if (verdict == Verdict::NoSlot) {
    errText = refused + ": no password check free within " +
              std::to_string(options_.slotWait.count()) + " ms";
    return LoginResult::Refused;
  }
  if (verdict != Verdict::Match || !known) {
    outcome = Outcome::Failure;
    return LoginResult::Rejected;
  }
  // The user's count from this address starts again.
  outcome = Outcome::Success;
  userId = foundId;
  stamp = orgdb::PasswordStamp(hash);
  return LoginResult::Accepted;
}

}  // namespace orgshift
