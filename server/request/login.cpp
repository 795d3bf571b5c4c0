#include "server/request/login.h"

#include <algorithm>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/odbc/odbc.h"
#include "platform/text/strings.h"

namespace orgshift {

namespace {

using pageengine::LoginResult;

// Finds the stored hash of a user; false with errText when the database cannot be asked.
// An unknown user, or one without a password, gives an empty hash.
bool LookupHash(const std::string& dsn, const std::string& dbUser, const std::string& dbPassword,
                const std::string& userIdIn, std::string& foundId, std::string& hash,
                std::string& errText) {
  odbc::Connection db;
  odbc::Error err;
  if (!db.Open(dsn, dbUser, dbPassword, err)) {
    errText = "login: cannot open data source " + dsn + ": " + err.StandardText();
    return false;
  }
  odbc::Recordset rs;
  if (!db.Query("SELECT USER_ID, PASSWORD FROM T_USER WHERE UPPER(USER_ID) = UPPER(?)",
                {userIdIn}, rs, err)) {
    errText = "login: " + err.StandardText();
    return false;
  }
  int matches = 0;
  while (!rs.Eof()) {
    std::string id = rs.Get(0), h = rs.Get(1);
    if (id == userIdIn || matches == 0) {
      foundId = id;
      hash = h;
    }
    ++matches;
    if (!rs.MoveNext(err)) break;
  }
  rs.Close();
  db.Close(err);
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

bool LoginGuard::Blocked(const std::string& key, Clock::time_point now, Clock::duration& wait) {
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  if (now - it->second.last > options_.forgetAfter) {
    failures_.erase(it);
    return false;
  }
  if (now >= it->second.blockedUntil) return false;
  wait = it->second.blockedUntil - now;
  return true;
}

void LoginGuard::Fail(const std::string& key, int freeFailures, Clock::time_point now) {
  Failures& f = failures_[key];
  if (f.count > 0 && now - f.last > options_.forgetAfter) f = Failures{};
  ++f.count;
  f.last = now;
  const int over = f.count - freeFailures;
  if (over <= 0) return;
  auto delay = options_.firstDelay;
  for (int i = 1; i < over && delay < options_.maxDelay; ++i) delay *= 2;
  f.blockedUntil = now + std::min(delay, options_.maxDelay);
}

bool LoginGuard::Verify(const std::string& hash, const std::string& password) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    slotFree_.wait(lock, [&] { return running_ < limit_; });
    ++running_;
    ++verifications_;
    peak_ = std::max(peak_, running_);
  }
  const bool ok = crypto::VerifyPassword(hash, password);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  slotFree_.notify_one();
  return ok;
}

pageengine::LoginResult LoginGuard::Check(const std::string& dsn, const std::string& dbUser,
                                          const std::string& dbPassword,
                                          const std::string& userIdIn,
                                          const std::string& password,
                                          const std::string& clientAddr, std::string& userId,
                                          std::string& errText) {
  if (!crypto::Ready()) {
    errText = "libsodium could not be initialised";
    return LoginResult::Failed;
  }
  if (userIdIn.empty()) return LoginResult::Rejected;
  const std::string idKey = "id:" + text::ToUpperAscii(userIdIn) + "|" + clientAddr;
  const std::string addrKey = "addr:" + clientAddr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    Clock::duration wait{};
    const bool byId = Blocked(idKey, now, wait);
    if (byId || Blocked(addrKey, now, wait)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
      errText = "login refused for user \"" + userIdIn + "\" from " + clientAddr +
                ": too many failed logins " +
                (byId ? "for this user from this address" : "from this address") +
                ", next attempt in " + std::to_string((ms + 999) / 1000) + " s";
      return LoginResult::Refused;
    }
    if (failures_.size() > 100000) failures_.clear();  // bounded, whatever comes
  }
  std::string foundId, hash;
  if (!LookupHash(dsn, dbUser, dbPassword, userIdIn, foundId, hash, errText)) {
    return LoginResult::Failed;
  }
  // Unknown users and users without a password cost a verification too.
  const bool known = !hash.empty();
  const bool ok = Verify(known ? hash : DummyHash(options_.storedHashCost), password) && known;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ok) {
    const auto now = now_();
    Fail(idKey, options_.freeFailuresPerId, now);
    Fail(addrKey, options_.freeFailuresPerAddress, now);
    return LoginResult::Rejected;
  }
  // The user's count from this address starts again; the address keeps its count until it is
  // forgotten, so that one good login does not reset guessing from there.
  failures_.erase(idKey);
  userId = foundId;
  return LoginResult::Accepted;
}

}  // namespace orgshift
