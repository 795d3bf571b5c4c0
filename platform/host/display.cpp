// The check a document makes before Qt starts: without a display to open its window on, Qt's
// platform plugin aborts the program with a message that does not say what is missing.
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

// True when every platform of a choice ("name:options;name...") is the X11 one.
bool OnlyX11(const std::string& choice) {
  size_t start = 0;
  while (start <= choice.size()) {
    const size_t end = std::min(choice.find(';', start), choice.size());
    const std::string entry = choice.substr(start, end - start);
    if (entry.substr(0, entry.find(':')) != "xcb") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string NoDisplayMessage(const std::string& program, const std::vector<std::string>& arguments,
                             const std::function<std::string(const char*)>& env) {
  if (!env("DISPLAY").empty()) return "";
  const std::string platform = ChosenPlatform(arguments, env);
  // A platform that needs no X display (offscreen, a framebuffer, Wayland) is Qt's to judge.
  if (!platform.empty() && !OnlyX11(platform)) return "";
  if (platform.empty() && !env("WAYLAND_DISPLAY").empty()) return "";
  return program + ": ウィンドウを開けません: DISPLAY が設定されていません。画面のないサーバーでは、"
                   "仮想 X サーバーの下で起動するか（xvfb-run -a " +
         program + " ...）、X 転送付きでログインして（ssh -X）そこで起動してください。";
}

bool CheckDisplay(const std::string& program, int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const std::string line = NoDisplayMessage(program, arguments, [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  });
  if (line.empty()) return true;
  std::cerr << line << "\n";
  return false;
}

}  // namespace host
