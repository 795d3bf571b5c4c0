// The Application, Request and Server objects of a web class.
#include "platform/pageengine/pageengine.h"

#include <algorithm>
#include <cstdio>

#include "platform/text/text.h"

namespace pageengine {

// ---------------------------------------------------------------------------------------------
// ApplicationObject

std::shared_ptr<const AppValue> ApplicationObject::Get(std::string_view name) const {
  // One shared empty value answers every lookup of an absent name, so Get is never null and its
  // callers can look into the result without a check.
  static const auto empty = std::make_shared<const AppValue>();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(text::ToUpperAscii(name));
  // Only the shared pointer is copied under the lock. The caller then reads its snapshot without
  // the lock, and a later Set or Remove cannot change it.
  return it == values_.end() ? empty : it->second;
}

std::string ApplicationObject::GetText(std::string_view name) const {
  auto v = Get(name);
  // `v` keeps the value alive while `s` points into it, even if another request replaces the entry
  // meanwhile. An array or the empty value does not match and falls through to "".
  if (const auto* s = std::get_if<std::string>(v.get())) return *s;
  return "";
}

bool ApplicationObject::GetTable(std::string_view name, Table2D& table) const {
  auto v = Get(name);
  if (const auto* t = std::get_if<Table2D>(v.get())) {
    // The caller gets its own copy, free to change. When the value is not an array, `table` is
    // left as it was.
    table = *t;
    return true;
  }
  return false;
}

void ApplicationObject::Set(std::string_view name, AppValue value) {
  // The new value is built before the lock is taken, so readers wait only for the map update.
  // Replacing the pointer leaves earlier snapshots intact.
  auto v = std::make_shared<const AppValue>(std::move(value));
  std::lock_guard<std::mutex> lock(mutex_);
  values_[text::ToUpperAscii(name)] = std::move(v);
}

void ApplicationObject::Remove(std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(text::ToUpperAscii(name));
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
    // The first match wins when a name is repeated: "a=1&A=2" gives "1" for "a". An absent name
    // and an empty value both read as "", and HasQueryString tells them apart.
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
    // Cookie names must match exactly, with regard to case, unlike query parameter names.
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
  for (std::string& seg : text::Split(path, "/")) {
    if (!seg.empty() && seg != ".") out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace

ServerObject::ServerObject(std::string documentRoot, std::string pageFolder)
    : root_(std::move(documentRoot)), pageFolder_(std::move(pageFolder)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// Works on the text alone and never looks at the disk. With root "/srv" and page folder
// "asp/orgshift/Server", "..\Data/x.txt" gives "/srv/asp/orgshift/Data/x.txt".
std::string ServerObject::MapPath(std::string_view path) const {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> parts;
  // A relative path starts from the page's folder, so its ".." can climb through that folder up to
  // the root. An empty path gives the page's folder itself.
  if (p.empty() || p[0] != '/') parts = Segments(pageFolder_);
  for (auto& seg : Segments(p)) {
    if (seg == "..") {
      // The test runs at each "..", so a path that steps above the root and comes back in later
      // also gives "".
      if (parts.empty()) return "";  // would leave the document root
      parts.pop_back();
    } else {
      parts.push_back(std::move(seg));
    }
  }
  std::string out = root_;
  for (const auto& seg : parts) {
    // The constructor leaves a root of "/" as it is, so the separator is added only where none
    // stands yet; otherwise the result would begin with "//".
    if (out.empty() || out.back() != '/') out += '/';
    out += seg;
  }
  return out;
}

}  // namespace pageengine
