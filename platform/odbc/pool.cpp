// The kept-connection pool (see pool.h and KeepConnections in odbc.h).
#include "platform/odbc/pool.h"

#include <atomic>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

namespace odbc {
namespace detail {
namespace {

// Connections kept open across opens (see KeepConnections). Idle sessions wait here with the
// key of the login they were made with; disconnected handles wait to be connected again.
struct KeptSession {
  std::string key;
  std::shared_ptr<DbcState> state;
  std::string dbms;
};

struct Keeper {
  std::mutex mutex;
  std::atomic<size_t> maxIdle{0};
  std::deque<KeptSession> idle;                  // most recently returned at the back
  std::vector<std::shared_ptr<DbcState>> spare;  // allocated, not connected
};

Keeper& Kept() {
  static Keeper* k = new Keeper;  // never destroyed: connections close during static destruction
  return *k;
}

}  // namespace

std::string LoginKey(const std::string& dsn, const std::string& user,
                     const std::string& password) {
  std::string key = dsn;
  key += '\0';
  key += user;
  key += '\0';
  key += password;
  return key;
}

void Retire(std::shared_ptr<DbcState> state, bool connected) {
  Error ignored;
  // Only a handle known to be disconnected becomes a spare: one that would not disconnect
  // would fail every connect made on it, and is freed instead.
  if (!connected || DisconnectHandle(*state, ignored)) {
    Keeper& k = Kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.spare.size() < k.maxIdle) {
      k.spare.push_back(std::move(state));
      return;
    }
  }
  ReleaseHandle(*state);
}

bool Keeping() { return Kept().maxIdle > 0; }

std::shared_ptr<DbcState> TakeKept(const std::string& key, std::string& dbms, bool& reused) {
  reused = false;
  Keeper& k = Kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.maxIdle == 0) return nullptr;
  for (auto it = k.idle.rbegin(); it != k.idle.rend(); ++it) {
    if (it->key != key) continue;
    std::shared_ptr<DbcState> state = std::move(it->state);
    dbms = std::move(it->dbms);
    k.idle.erase(std::next(it).base());
    reused = true;
    return state;
  }
  if (k.spare.empty()) return nullptr;
  std::shared_ptr<DbcState> state = std::move(k.spare.back());
  k.spare.pop_back();
  return state;
}

bool OfferKept(std::shared_ptr<DbcState>& state, const std::string& key, const std::string& dbms) {
  Keeper& k = Kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.maxIdle == 0) return false;
  if (k.idle.size() >= k.maxIdle) {
    // Full: the session waiting longest makes room.
    KeptSession oldest = std::move(k.idle.front());
    k.idle.pop_front();
    k.idle.push_back({key, state, dbms});
    state = std::move(oldest.state);
    return false;
  }
  k.idle.push_back({key, state, dbms});
  return true;
}

}  // namespace detail

void KeepConnections(int maxIdle) {
  using namespace detail;
  Keeper& k = Kept();
  std::deque<KeptSession> closing;
  std::vector<std::shared_ptr<DbcState>> freeing;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.maxIdle = maxIdle > 0 ? static_cast<size_t>(maxIdle) : 0;
    while (k.idle.size() > k.maxIdle) {
      closing.push_back(std::move(k.idle.front()));
      k.idle.pop_front();
    }
    while (k.spare.size() > k.maxIdle) {
      freeing.push_back(std::move(k.spare.back()));
      k.spare.pop_back();
    }
  }
  Error ignored;
  for (auto& s : closing) {
    // Freed right after, whether the disconnect worked or not; no caller waits for the answer.
    static_cast<void>(DisconnectHandle(*s.state, ignored));
    freeing.push_back(std::move(s.state));
  }
  for (auto& s : freeing) ReleaseHandle(*s);
}

int KeptConnections() {
  detail::Keeper& k = detail::Kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return static_cast<int>(k.idle.size());
}

}  // namespace odbc
