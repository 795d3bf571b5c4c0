// The engine's request handling without the network: page dispatch, the login stand-in's
// POST /login and /logout, and the failures a page leaves. The HTTP side is in
// engine_http.cpp.
#include "platform/pageengine/pageengine.h"
#include "platform/pageengine/engine_internal.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "platform/text/text.h"

namespace pageengine {

void LogLine(const std::string& what) {
  // The line is put together first and written in one call, so that lines logged by requests
  // running at the same time do not mix.
  std::string line = "orgshift_s: " + text::SanitizeForLog(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---------------------------------------------------------------------------------------------
// Engine (request handling without the network; the HTTP side is in engine_http.cpp)

void AddPageEntry(EngineShared& shared, const std::string& urlPath, WebClassFactory factory) {
  PageEntry e;
  e.urlPath = urlPath;
  // The folder is what stands before the last "/", without leading slashes:
  // "/asp/orgshift/Server/SHIFTSRV.ASP" gives "asp/orgshift/Server", and "/X.ASP" gives "".
  // ServerObject takes it in this form, relative to the document root.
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

// Without Max-Age the browser keeps the cookie only for its own session; Max-Age=0 makes it drop
// the cookie at once. Name and Path must be the same in both forms, or the browser would not take
// the second as a replacement of the first.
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
  // Set before any branch, so that early returns and error replies carry these headers too.
  AddStandardHeaders(reply);
  auto cookies = ParseCookieHeader(cookieHeader);
  std::string sessionId;
  for (const auto& c : cookies) {
    // The loop does not stop at a match, so the last cookie of that name counts.
    if (c.first == config.sessionCookieName) sessionId = c.second;
  }

  if (path == "/login" || path == "/logout") {
    if (method != "POST" || !shared.login) {
      // A method other than POST gives 405 even when no login check is set; a POST without a check
      // gives 404. This holds for /logout as well.
      reply.status = method != "POST" ? 405 : 404;
      reply.body = "ERROR:METHOD";
      return reply;
    }
    // Logout and every login attempt end the session the cookie names. This comes before the
    // password check, so a failed login also leaves the caller without the old session.
    if (!sessionId.empty()) sessions.Destroy(sessionId);
    if (path == "/logout") {
      reply.headers.emplace_back("Set-Cookie",
                                 CookieHeaderValue(config.sessionCookieName, "", true));
      reply.body = "OK";
      return reply;
    }
    // The form body has the same encoding as a query string, so the same parser decodes it. If a
    // field is repeated, the last one counts.
    auto form = ParseQueryString(formBody);
    std::string userIn, password;
    for (const auto& f : form) {
      if (text::EqualsNoCase(f.name, "USER_ID")) userIn = f.value;
      if (text::EqualsNoCase(f.name, "PASSWORD")) password = f.value;
    }
    std::string userId, stamp, errText;
    // Starting from Failed means that a std::exception thrown by the check ends in the 503 branch
    // with its text in the log, never in an accepted login.
    LoginResult result = LoginResult::Failed;
    try {
      result = shared.login(userIn, password, remoteAddr, userId, stamp, errText);
    } catch (const std::exception& e) {
      errText = e.what();
    }
    if (result == LoginResult::Accepted) {
      // The session always gets a new id, never the one the request brought. It holds the user id
      // that the check gave back, not the one typed in.
      std::string id = sessions.Create();
      sessions.Set(id, "PUB_USR_ID", userId);
      if (!stamp.empty()) sessions.Set(id, kSessionStampName, stamp);
      reply.headers.emplace_back("Set-Cookie",
                                 CookieHeaderValue(config.sessionCookieName, id, false));
      reply.body = "OK";
    } else if (result == LoginResult::Rejected || result == LoginResult::Refused) {
      // The log tells the two cases apart, but the client gets the same 403 and body for both.
      LogLine(result == LoginResult::Refused
                  ? errText
                  : "login rejected for user \"" + userIn + "\" from " + remoteAddr);
      reply.status = 403;
      reply.body = "ERROR:LOGIN";
    } else {
      // The check could not run (the database does not answer): that is no refused login, and
      // the user's id and password may well be right.
      LogLine(errText);
      reply.status = 503;
      reply.body = result == LoginResult::DbRefused ? "ERROR:DBLOGIN" : "ERROR:DBOPEN";
    }
    return reply;
  }

  const PageEntry* page = nullptr;
  for (const auto& p : shared.pages) {
    // There is no break here, so when a path is registered twice the later entry wins.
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

  // Lives outside the try block because the web class holds references into it, and because the
  // session is still needed after a failure.
  PageContext ctx;
  ctx.request = RequestObject(method, path, rawQuery, std::move(cookies), remoteAddr);
  ctx.server = ServerObject(config.documentRoot, page->folder);
  // Touch also restarts the idle time. An unknown or expired id is replaced by "", so an id made
  // up by a client is never adopted; the page's first Set then creates a real one.
  ctx.session = sessions.Touch(sessionId) ? SessionObject(&sessions, sessionId)
                                          : SessionObject(&sessions, "");
  ctx.application = &application;
  std::string utf8;
  try {
    std::unique_ptr<WebClass> instance = page->factory(ctx);
    instance->WebClass_Start();
    // The instance is destroyed before the buffer is taken, so text that its destructor writes
    // still reaches the reply.
    instance.reset();
    utf8 = ctx.response.TakeBuffer();
    reply.status = ctx.response.Status();
  } catch (const PageError& e) {
    reply.status = 500;
    // The error text replaces whatever the page had written so far, since the buffer is not taken
    // on this path.
    utf8 = e.what();
    // The clients know a failure by its start: "no table" goes out as "ERROR:no table", while a
    // text that already has the prefix stays as it is.
    if (utf8.rfind("ERROR:", 0) != 0) utf8 = "ERROR:" + utf8;
    LogLine(std::string("page ") + path + ": " + e.what());
  } catch (const std::exception& e) {
    reply.status = 500;
    // The details go only to the log; the client gets a fixed text.
    utf8 = "ERROR:INTERNAL";
    LogLine(std::string("page ") + path + ": unexpected failure: " + e.what());
  } catch (...) {
    reply.status = 500;
    utf8 = "ERROR:INTERNAL";
    LogLine(std::string("page ") + path + ": unexpected failure");
  }
  // Runs after failures too: a session started before the page threw exists in the store, and the
  // client needs its id. A session that came with the request gets no new cookie.
  if (ctx.session.Started() && !ctx.session.Id().empty()) {
    reply.headers.emplace_back("Set-Cookie", CookieHeaderValue(config.sessionCookieName,
                                                               ctx.session.Id(), false));
  }
  reply.body = text::Utf8ToCp932(utf8);
  return reply;
}

}  // namespace pageengine
