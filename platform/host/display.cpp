// The check a document makes before Qt starts: without a display to open its window on, Qt's
// platform plugin aborts the program with a message that does not say what is missing.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "platform/host/host.h"

namespace host {

namespace {

// The platforms Qt would try: the -platform argument, else QT_QPA_PLATFORM ("" when neither
// chooses one). Qt takes the option with one or two dashes.
std::string ChosenPlatform(const std::vector<std::string>& arguments,
                           const std::function<std::string(const char*)>& env) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "-platform" || arguments[i] == "--platform") return arguments[i + 1];
  }
  return env("QT_QPA_PLATFORM");
}

// The platform names of a choice ("name:options;name...").
std::vector<std::string> PlatformNames(const std::string& choice) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= choice.size()) {
    const size_t end = std::min(choice.find(';', start), choice.size());
    const std::string entry = choice.substr(start, end - start);
    names.push_back(entry.substr(0, entry.find(':')));
    start = end + 1;
  }
  return names;
}

}  // namespace

bool DisplayOpens(const std::string& kind, const std::string& name) {
  // Without the client library Qt's plugin cannot load either; its own message is left to it.
  if (kind == "x11") {
    void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return true;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(lib, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(lib, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(lib, "xcb_disconnect"));
    bool ok = true;
    if (connect && hasError && disconnect) {
      void* connection = connect(name.c_str(), nullptr);
      ok = connection && hasError(connection) == 0;
      if (connection) disconnect(connection);  // an error connection is freed the same way
    }
    dlclose(lib);
    return ok;
  }
  if (kind == "wayland") {
    void* lib = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return true;
    using Connect = void* (*)(const char*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(lib, "wl_display_connect"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(lib, "wl_display_disconnect"));
    bool ok = true;
    if (connect && disconnect) {
      void* display = connect(name.empty() ? nullptr : name.c_str());
      ok = display != nullptr;
      if (display) disconnect(display);
    }
    dlclose(lib);
    return ok;
  }
  return true;
}

std::string NoDisplayMessage(const std::string& program, const std::vector<std::string>& arguments,
                             const std::function<std::string(const char*)>& env,
                             const DisplayProbe& opens) {
  const std::string platform = ChosenPlatform(arguments, env);
  bool tryX11 = platform.empty();
  bool tryWayland = platform.empty();
  bool waylandChosen = false;  // chosen by name: Qt connects to the default socket when unset
  for (const std::string& name : PlatformNames(platform)) {
    if (platform.empty()) break;
    if (name == "xcb") {
      tryX11 = true;
    } else if (name.rfind("wayland", 0) == 0) {
      tryWayland = true;
      waylandChosen = true;
    } else {
      return "";  // a platform that needs no display (offscreen, a framebuffer) is Qt's to judge
    }
  }
  const std::string x11 = env("DISPLAY");
  const std::string wayland = env("WAYLAND_DISPLAY");
  std::string failed;  // the displays that are set but could not be opened
  if (tryWayland && (!wayland.empty() || waylandChosen)) {
    if (opens("wayland", wayland)) return "";
    failed = "WAYLAND_DISPLAY=" + (wayland.empty() ? std::string("wayland-0") : wayland);
  }
  if (tryX11 && !x11.empty()) {
    if (opens("x11", x11)) return "";
    failed += (failed.empty() ? "" : "、") + std::string("DISPLAY=") + x11;
  }
  const std::string how = "画面のないサーバーでは、仮想 X サーバーの下で起動するか（xvfb-run -a " +
                          program +
                          " ...）、X 転送付きでログインして（ssh -X、サーバー側に xauth が必要です）"
                          "そこで起動してください。";
  if (failed.empty()) {
    return program + ": ウィンドウを開けません: DISPLAY が設定されていません。" + how;
  }
  return program + ": ウィンドウを開けません: 画面 " + failed +
         " に接続できません（そこで画面のサーバーが動いていないか、接続を断られました）。" + how;
}

bool CheckDisplay(const std::string& program, int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const std::string line = NoDisplayMessage(
      program, arguments,
      [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
      },
      DisplayOpens);
  if (line.empty()) return true;
  std::cerr << line << "\n";
  return false;
}

}  // namespace host
