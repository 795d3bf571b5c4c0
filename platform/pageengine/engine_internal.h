// Shared between the engine's request handling and its HTTP side.
#pragma once

#include <string>
#include <vector>

#include "platform/pageengine/pageengine.h"

namespace pageengine {

// Hands the registered pages and the login check from Engine to request handling: AddPage and
// SetLoginCheck fill one EngineShared, and Handle passes it by reference to HandleWith. Engine
// takes no lock around it while HTTP workers call Handle concurrently, so fill it before Run.
struct PageEntry {
  std::string urlPath;
  std::string folder;
  WebClassFactory factory;
};

struct EngineShared {
  std::vector<PageEntry> pages;
  LoginCheckStamped login;
};

void AddPageEntry(EngineShared& shared, const std::string& urlPath, WebClassFactory factory);

Engine::RawReply HandleWith(EngineShared& shared, const EngineConfig& config,
                            ApplicationObject& application, SessionStore& sessions,
                            const std::string& method, const std::string& path,
                            const std::string& rawQuery, const std::string& cookieHeader,
                            const std::string& formBody, const std::string& remoteAddr);

}  // namespace pageengine
