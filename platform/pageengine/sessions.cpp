// Sessions: the store of every session and the Session object of one request.
#include "platform/pageengine/pageengine.h"

#include <algorithm>
#include <cstdio>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace pageengine {

// ---------------------------------------------------------------------------------------------
// SessionStore

SessionStore::SessionStore(std::chrono::seconds idleTimeout,
                           std::function<Clock::time_point()> now)
    : idleTimeout_(idleTimeout), now_(std::move(now)) {}

std::string SessionStore::Create() {
  std::string id = crypto::RandomHex(32);
  std::lock_guard<std::mutex> lock(mutex_);
  // Sweeping here clears out sessions whose clients never came back, which no later lookup would
  // remove.
  SweepLocked();
  Entry e;
  e.lastUsed = now_();
  sessions_[id] = std::move(e);
  return id;
}

// The caller must hold mutex_. An expired entry is erased on the spot, which is why the map is
// mutable. A session idle for exactly the timeout still lives: with 1200 seconds it ends only
// beyond 1200. The idle time is not refreshed here, so reading or setting values does not prolong
// a session; Touch does.
bool SessionStore::LiveLocked(const std::string& id) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  if (now_() - it->second.lastUsed > idleTimeout_) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

void SessionStore::SweepLocked() const {
  const auto now = now_();
  // The full pass runs at most once a minute while there are fewer than 10000 sessions, and at
  // every call from that size on. Skipping it never revives a session, since LiveLocked checks the
  // age itself.
  if (now - lastSweep_ < std::chrono::seconds(60) && sessions_.size() < 10000) return;
  lastSweep_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.lastUsed > idleTimeout_) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

bool SessionStore::Touch(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!LiveLocked(id)) return false;
  // LiveLocked has just found the entry under the same lock, so [] cannot create one here.
  sessions_[id].lastUsed = now_();
  return true;
}

void SessionStore::Destroy(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(id);
}

bool SessionStore::Get(const std::string& id, std::string_view name, std::string& value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!LiveLocked(id)) return false;
  // The lock is held from the live check to the copy, so the entry cannot vanish in between.
  // `value` changes only when the name is found.
  const auto& values = sessions_.at(id).values;
  auto it = values.find(text::ToUpperAscii(name));
  if (it == values.end()) return false;
  value = it->second;
  return true;
}

bool SessionStore::Set(const std::string& id, std::string_view name, std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!LiveLocked(id)) return false;
  sessions_[id].values[text::ToUpperAscii(name)] = std::move(value);
  return true;
}

bool SessionStore::Remove(const std::string& id, std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!LiveLocked(id)) return false;
  sessions_[id].values.erase(text::ToUpperAscii(name));
  return true;
}

// `matches` runs while the lock is held, so it must not call back into this store: the mutex is
// not recursive. Sessions without the value are left alone, and an empty `keepId` spares none,
// since no created id is empty.
size_t SessionStore::EndSessionsWith(std::string_view name, const ValueMatch& matches,
                                     const std::string& keepId) {
  const std::string key = text::ToUpperAscii(name);
  std::lock_guard<std::mutex> lock(mutex_);
  size_t ended = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto v = it->second.values.find(key);
    if (it->first != keepId && v != it->second.values.end() && matches(v->second)) {
      it = sessions_.erase(it);
      ++ended;
    } else {
      ++it;
    }
  }
  return ended;
}

size_t SessionStore::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Does its own full pass instead of calling SweepLocked, whose one-minute limit could leave
  // expired sessions in the count.
  const auto now = now_();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.lastUsed > idleTimeout_) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return sessions_.size();
}

// ---------------------------------------------------------------------------------------------
// SessionObject

bool SessionObject::Contains(std::string_view name) const {
  std::string v;
  return Get(name, v);
}

bool SessionObject::Get(std::string_view name, std::string& value) const {
  if (!store_ || id_.empty()) return false;
  return store_->Get(id_, name, value);
}

std::string SessionObject::operator()(std::string_view name) const {
  std::string v;
  // The result can be ignored: when nothing is found, `v` is still "".
  Get(name, v);
  return v;
}

void SessionObject::Set(std::string_view name, std::string value) {
  if (!store_) return;
  // `value` is passed as a copy here because it is needed again if the store refuses it, as when
  // the session expired or was ended during the request. The new session then starts with this
  // value alone; nothing is carried over from the old one.
  if (id_.empty() || !store_->Set(id_, name, value)) {
    id_ = store_->Create();
    started_ = true;
    store_->Set(id_, name, std::move(value));
  }
}

void SessionObject::Remove(std::string_view name) {
  if (store_ && !id_.empty()) store_->Remove(id_, name);
}

size_t SessionObject::EndOthersWith(std::string_view name,
                                    const SessionStore::ValueMatch& matches) {
  // The caller's own id is the one spared. Without a session it is "", so every matching session
  // ends.
  return store_ ? store_->EndSessionsWith(name, matches, id_) : 0;
}

void SessionObject::Abandon() {
  if (store_ && !id_.empty()) store_->Destroy(id_);
  // With the id cleared, a later Set in the same request starts a new session. Resetting
  // `started_` keeps the engine from sending a cookie for the one just ended.
  id_.clear();
  started_ = false;
}

}  // namespace pageengine
