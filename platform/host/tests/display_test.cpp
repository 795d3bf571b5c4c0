// Whether a document may start Qt: the decision on the environment and the arguments.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/host/host.h"

namespace {

struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::vector<std::string> arguments;
  bool refused;
};

TEST(NoDisplay, RefusedOnlyWhenTheChosenPlatformNeedsAnXDisplayThatIsNotThere) {
  const Case cases[] = {
      {"nothing set", {}, {}, true},
      {"DISPLAY empty", {{"DISPLAY", ""}}, {}, true},
      {"DISPLAY set", {{"DISPLAY", ":0"}}, {}, false},
      {"a Wayland session", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, false},
      {"offscreen chosen", {{"QT_QPA_PLATFORM", "offscreen"}}, {}, false},
      {"X11 chosen", {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}}, {}, true},
      {"X11 with options", {{"QT_QPA_PLATFORM", "xcb:nograb;xcb"}}, {}, true},
      {"Wayland, then X11", {{"QT_QPA_PLATFORM", "wayland;xcb"}}, {}, false},
      {"-platform offscreen", {}, {"-platform", "offscreen", "http://h/p"}, false},
      {"--platform offscreen", {}, {"--platform", "offscreen"}, false},
      {"-platform xcb wins", {{"QT_QPA_PLATFORM", "offscreen"}}, {"-platform", "xcb"}, true},
      {"-platform without a name", {}, {"http://h/p", "-platform"}, true},
  };
  for (const Case& c : cases) {
    const auto env = [&c](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    const std::string line = host::NoDisplayMessage("orgchart", c.arguments, env);
    EXPECT_EQ(!line.empty(), c.refused) << c.what << ": " << line;
  }
}

TEST(NoDisplay, TheLineNamesWhatIsMissingAndHowToRunOnAServer) {
  const std::string line =
      host::NoDisplayMessage("filedrop", {}, [](const char*) { return std::string(); });
  EXPECT_EQ(line.rfind("filedrop: ", 0), 0u) << line;
  for (const char* part : {"DISPLAY", "xvfb-run", "ssh -X"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
}

}  // namespace
