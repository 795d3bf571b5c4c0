#include "platform/pageengine/pageengine.h"
#include "platform/pageengine/engine_internal.h"


#include <algorithm>
#include <cstdio>
#include <iostream>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace pageengine {

namespace {

std::string Upper(std::string_view s) { return text::ToUpperAscii(s); }

std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}


// Decodes one query component: percent escapes to CP932 bytes, then UTF-8; NUL becomes "?".
std::string DecodeComponent(std::string_view part) {
  std::string bytes = text::PercentDecode(part, true);
  std::replace(bytes.begin(), bytes.end(), '\0', '?');
  return text::Cp932ToUtf8(bytes);
}

void LogLine(const std::string& what) {
  std::string line = "orgshift_s: " + text::SanitizeForLog(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<QueryParam> ParseQueryString(std::string_view raw) {
  std::vector<QueryParam> out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view part = raw.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      QueryParam p;
      if (eq == std::string_view::npos) {
        p.name = DecodeComponent(part);
      } else {
        p.name = DecodeComponent(part.substr(0, eq));
        p.value = DecodeComponent(part.substr(eq + 1));
      }
      out.push_back(std::move(p));
    }
    pos = amp + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) semi = header.size();
    std::string_view part = header.substr(pos, semi - pos);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string name = TrimBlanks(part.substr(0, eq));
      std::string value = TrimBlanks(part.substr(eq + 1));
      if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
    }
    pos = semi + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// SessionStore

SessionStore::SessionStore(std::chrono::seconds idleTimeout,
                           std::function<Clock::time_point()> now)
    : idleTimeout_(idleTimeout), now_(std::move(now)) {}

std::string SessionStore::Create() {
  std::string id = crypto::RandomHex(32);
  std::lock_guard<std::mutex> lock(mutex_);
  SweepLocked();
  Entry e;
  e.lastUsed = now_();
  sessions_[id] = std::move(e);
  return id;
}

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
  const auto& values = sessions_.at(id).values;
  auto it = values.find(Upper(name));
  if (it == values.end()) return false;
  value = it->second;
  return true;
}

bool SessionStore::Set(const std::string& id, std::string_view name, std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!LiveLocked(id)) return false;
  sessions_[id].values[Upper(name)] = std::move(value);
  return true;
}

bool SessionStore::Remove(const std::string& id, std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!LiveLocked(id)) return false;
  sessions_[id].values.erase(Upper(name));
  return true;
}

size_t SessionStore::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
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
// ApplicationObject

std::shared_ptr<const AppValue> ApplicationObject::Get(std::string_view name) const {
  static const auto empty = std::make_shared<const AppValue>();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(Upper(name));
  return it == values_.end() ? empty : it->second;
}

std::string ApplicationObject::GetText(std::string_view name) const {
  auto v = Get(name);
  if (const auto* s = std::get_if<std::string>(v.get())) return *s;
  return "";
}

bool ApplicationObject::GetTable(std::string_view name, Table2D& table) const {
  auto v = Get(name);
  if (const auto* t = std::get_if<Table2D>(v.get())) {
    table = *t;
    return true;
  }
  return false;
}

void ApplicationObject::Set(std::string_view name, AppValue value) {
  auto v = std::make_shared<const AppValue>(std::move(value));
  std::lock_guard<std::mutex> lock(mutex_);
  values_[Upper(name)] = std::move(v);
}

void ApplicationObject::Remove(std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(Upper(name));
}

// ---------------------------------------------------------------------------------------------
// RequestObject

RequestObject::RequestObject(std::string method, std::string path, std::string rawQuery,
                             std::vector<std::pair<std::string, std::string>> cookies,
                             std::string remoteAddr)
    : method_(std::move(method)),
      path_(std::move(path)),
      rawQuery_(std::move(rawQuery)),
      remoteAddr_(std::move(remoteAddr)),
      params_(ParseQueryString(rawQuery_)),
      cookies_(std::move(cookies)) {}

std::string RequestObject::QueryString(std::string_view name) const {
  for (const auto& p : params_) {
    if (text::EqualsNoCase(p.name, name)) return p.value;
  }
  return "";
}

bool RequestObject::HasQueryString(std::string_view name) const {
  for (const auto& p : params_) {
    if (text::EqualsNoCase(p.name, name)) return true;
  }
  return false;
}

std::string RequestObject::Cookie(std::string_view name) const {
  for (const auto& c : cookies_) {
    if (c.first == name) return c.second;
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// ServerObject

namespace {

// Splits a "/"-separated path into segments, dropping empty ones and ".".
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    pos = slash + 1;
  }
  return out;
}

}  // namespace

ServerObject::ServerObject(std::string documentRoot, std::string pageFolder)
    : root_(std::move(documentRoot)), pageFolder_(std::move(pageFolder)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string ServerObject::MapPath(std::string_view path) const {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> parts;
  if (p.empty() || p[0] != '/') parts = Segments(pageFolder_);
  for (auto& seg : Segments(p)) {
    if (seg == "..") {
      if (parts.empty()) return "";  // would leave the document root
      parts.pop_back();
    } else {
      parts.push_back(std::move(seg));
    }
  }
  std::string out = root_;
  for (const auto& seg : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += seg;
  }
  return out;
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
  Get(name, v);
  return v;
}

void SessionObject::Set(std::string_view name, std::string value) {
  if (!store_) return;
  if (id_.empty() || !store_->Set(id_, name, value)) {
    id_ = store_->Create();
    started_ = true;
    store_->Set(id_, name, std::move(value));
  }
}

void SessionObject::Remove(std::string_view name) {
  if (store_ && !id_.empty()) store_->Remove(id_, name);
}

void SessionObject::Abandon() {
  if (store_ && !id_.empty()) store_->Destroy(id_);
  id_.clear();
  started_ = false;
}

// ---------------------------------------------------------------------------------------------
// Menu file

bool LoadMenuFile(const std::string& path, Table2D& menuInfo, std::string& dispMenu,
                  std::string& errText) {
  std::string bytes;
  if (!text::ReadFile(path, bytes, errText)) return false;
  Table2D info(2);
  std::string disp;
  for (const auto& raw : text::SplitLines(text::DecodeFileText(bytes))) {
    std::string line = raw;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = TrimBlanks(line);
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
      size_t comma = line.find(',', pos);
      fields.push_back(TrimBlanks(line.substr(pos, comma == std::string::npos ? std::string::npos
                                                                              : comma - pos)));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    if (fields.size() < 2 || fields[0].empty()) {
      errText = "menu file " + path + ": invalid line \"" + raw + "\"";
      return false;
    }
    info[0].push_back(fields[0]);
    info[1].push_back(fields[1]);
    const bool shown = fields.size() < 3 || fields[2] != "0";
    if (shown) disp += "/" + fields[0];
  }
  if (!disp.empty()) disp += "/";
  menuInfo = std::move(info);
  dispMenu = std::move(disp);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Engine (request handling without the network; the HTTP side is in engine_http.cpp)

void AddPageEntry(EngineShared& shared, const std::string& urlPath, WebClassFactory factory) {
  PageEntry e;
  e.urlPath = urlPath;
  size_t slash = urlPath.rfind('/');
  std::string folder = slash == std::string::npos ? "" : urlPath.substr(0, slash);
  while (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
  e.folder = folder;
  e.factory = std::move(factory);
  shared.pages.push_back(std::move(e));
}

namespace {

void AddStandardHeaders(Engine::RawReply& r) {
  r.headers.emplace_back("Content-Type", "text/plain; charset=Shift_JIS");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

std::string CookieHeaderValue(const std::string& name, const std::string& id, bool expire) {
  std::string v = name + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
  if (expire) v += "; Max-Age=0";
  return v;
}

}  // namespace

Engine::RawReply HandleWith(EngineShared& shared, const EngineConfig& config,
                            ApplicationObject& application, SessionStore& sessions,
                            const std::string& method, const std::string& path,
                            const std::string& rawQuery, const std::string& cookieHeader,
                            const std::string& formBody, const std::string& remoteAddr) {
  Engine::RawReply reply;
  AddStandardHeaders(reply);
  auto cookies = ParseCookieHeader(cookieHeader);
  std::string sessionId;
  for (const auto& c : cookies) {
    if (c.first == config.sessionCookieName) sessionId = c.second;
  }

  if (path == "/login" || path == "/logout") {
    if (method != "POST" || !shared.login) {
      reply.status = method != "POST" ? 405 : 404;
      reply.body = "ERROR:METHOD";
      return reply;
    }
    if (!sessionId.empty()) sessions.Destroy(sessionId);
    if (path == "/logout") {
      reply.headers.emplace_back("Set-Cookie",
                                 CookieHeaderValue(config.sessionCookieName, "", true));
      reply.body = "OK";
      return reply;
    }
    auto form = ParseQueryString(formBody);
    std::string userIn, password;
    for (const auto& f : form) {
      if (text::EqualsNoCase(f.name, "USER_ID")) userIn = f.value;
      if (text::EqualsNoCase(f.name, "PASSWORD")) password = f.value;
    }
    std::string userId, errText;
    LoginResult result = LoginResult::Failed;
    try {
      result = shared.login(userIn, password, remoteAddr, userId, errText);
    } catch (const std::exception& e) {
      errText = e.what();
    }
    if (result == LoginResult::Accepted) {
      std::string id = sessions.Create();
      sessions.Set(id, "PUB_USR_ID", userId);
      reply.headers.emplace_back("Set-Cookie",
                                 CookieHeaderValue(config.sessionCookieName, id, false));
      reply.body = "OK";
    } else if (result == LoginResult::Rejected || result == LoginResult::Refused) {
      LogLine(result == LoginResult::Refused
                  ? errText
                  : "login rejected for user \"" + userIn + "\" from " + remoteAddr);
      reply.status = 403;
      reply.body = "ERROR:LOGIN";
    } else {
      LogLine(errText);
      reply.status = 500;
      reply.body = "ERROR:LOGIN";
    }
    return reply;
  }

  const PageEntry* page = nullptr;
  for (const auto& p : shared.pages) {
    if (text::EqualsNoCase(p.urlPath, path)) page = &p;
  }
  if (!page) {
    reply.status = 404;
    reply.body = "ERROR:NOTFOUND";
    return reply;
  }
  if (method != "GET" && method != "HEAD") {
    reply.status = 405;
    reply.body = "ERROR:METHOD";
    return reply;
  }

  PageContext ctx;
  ctx.request = RequestObject(method, path, rawQuery, std::move(cookies), remoteAddr);
  ctx.server = ServerObject(config.documentRoot, page->folder);
  ctx.session = sessions.Touch(sessionId) ? SessionObject(&sessions, sessionId)
                                          : SessionObject(&sessions, "");
  ctx.application = &application;
  std::string utf8;
  try {
    std::unique_ptr<WebClass> instance = page->factory(ctx);
    instance->WebClass_Start();
    instance.reset();
    utf8 = ctx.response.Buffer();
    reply.status = ctx.response.Status();
  } catch (const PageError& e) {
    reply.status = 500;
    utf8 = e.what();
    if (utf8.rfind("ERROR:", 0) != 0) utf8 = "ERROR:" + utf8;
    LogLine(std::string("page ") + path + ": " + e.what());
  } catch (const std::exception& e) {
    reply.status = 500;
    utf8 = "ERROR:INTERNAL";
    LogLine(std::string("page ") + path + ": unexpected failure: " + e.what());
  } catch (...) {
    reply.status = 500;
    utf8 = "ERROR:INTERNAL";
    LogLine(std::string("page ") + path + ": unexpected failure");
  }
  if (ctx.session.Started() && !ctx.session.Id().empty()) {
    reply.headers.emplace_back("Set-Cookie", CookieHeaderValue(config.sessionCookieName,
                                                               ctx.session.Id(), false));
  }
  reply.body = text::Utf8ToCp932(utf8);
  return reply;
}

}  // namespace pageengine
