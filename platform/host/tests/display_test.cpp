// Whether a document may start Qt: the decision on the environment and the arguments.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/host/host.h"

namespace {

// Displays named ":0" and "wayland-0" open; any other value names a display nobody serves.
bool FakeOpens(const std::string&, const std::string& name) {
  // The kind is ignored: the name alone decides, whichever platform asks.
  return name == ":0" || name == "wayland-0";
}

// One row of the table. refused means that a non-empty line is expected; what only labels a
// failure.
struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::vector<std::string> arguments;
  bool refused;
};

// Environment and probe are both faked, so no row depends on the displays of the machine running
// the test.
TEST(NoDisplay, RefusedOnlyWhenTheChosenPlatformNeedsAnXDisplayThatIsNotThere) {
  // With no platform named, one live display of either kind is enough, as in "a dead Wayland, a
  // live X11". A named platform counts only its own variable: wayland with just DISPLAY=:0 is
  // refused. A list such as "wayland;xcb" is a choice, so DISPLAY=:0 saves it. The argument beats
  // the variable, but a trailing -platform without a name changes nothing, and the empty
  // environment is refused as usual.
  const Case cases[] = {
      {"nothing set", {}, {}, true},
      {"DISPLAY empty", {{"DISPLAY", ""}}, {}, true},
      {"DISPLAY set", {{"DISPLAY", ":0"}}, {}, false},
      {"a Wayland session", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, false},
      {"offscreen chosen", {{"QT_QPA_PLATFORM", "offscreen"}}, {}, false},
      {"X11 chosen", {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}}, {}, true},
      {"X11 with options", {{"QT_QPA_PLATFORM", "xcb:nograb;xcb"}}, {}, true},
      {"Wayland, then X11, neither there", {{"QT_QPA_PLATFORM", "wayland;xcb"}}, {}, true},
      {"Wayland, then X11", {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}, {}, false},
      {"Wayland chosen, there", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}}, {}, false},
      {"-platform offscreen", {}, {"-platform", "offscreen", "http://h/p"}, false},
      {"--platform offscreen", {}, {"--platform", "offscreen"}, false},
      {"-platform xcb wins", {{"QT_QPA_PLATFORM", "offscreen"}}, {"-platform", "xcb"}, true},
      {"-platform without a name", {}, {"http://h/p", "-platform"}, true},
      {"DISPLAY names no server", {{"DISPLAY", ":77"}}, {}, true},
      {"Wayland names no compositor", {{"WAYLAND_DISPLAY", "wayland-9"}}, {}, true},
      {"a dead Wayland, a live X11", {{"WAYLAND_DISPLAY", "wayland-9"}, {"DISPLAY", ":0"}}, {}, false},
      {"a dead X11, a live Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":77"}}, {}, false},
      {"both dead", {{"WAYLAND_DISPLAY", "wayland-9"}, {"DISPLAY", ":77"}}, {}, true},
      {"Wayland chosen, none there", {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}}, {}, true},
      {"offscreen with a dead DISPLAY", {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":77"}}, {}, false},
  };
  for (const Case& c : cases) {
    const auto env = [&c](const char* name) {
      auto it = c.env.find(name);
      // A name missing from the map reads as "", the same as one set to nothing.
      return it == c.env.end() ? std::string() : it->second;
    };
    const std::string line = host::NoDisplayMessage("orgchart", c.arguments, env, FakeOpens);
    EXPECT_EQ(!line.empty(), c.refused) << c.what << ": " << line;
  }
}

TEST(NoDisplay, TheLineNamesWhatIsMissingAndHowToRunOnAServer) {
  const std::string line =
      host::NoDisplayMessage("filedrop", {}, [](const char*) { return std::string(); }, FakeOpens);
  // rfind from position 0 can only match at the very start, so this checks the prefix.
  EXPECT_EQ(line.rfind("filedrop: ", 0), 0u) << line;
  for (const char* part : {"DISPLAY", "xvfb-run", "ssh -X"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part;
  }
  // A newline at the end is ruled out too.
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
}

// The real connection attempt: a display number nobody serves and a Wayland socket name that
// does not exist cannot be opened, and the line names the value that failed.
TEST(NoDisplay, ADisplayThatNamesNoServerIsNotOpened) {
  EXPECT_FALSE(host::DisplayOpens("x11", ":64999"));
  EXPECT_FALSE(host::DisplayOpens("wayland", "no-such-compositor-64999"));
  // Every variable but DISPLAY reads as "" here, so no platform is named and only the X11 probe
  // with ":64999" is left to fail.
  const std::string line = host::NoDisplayMessage(
      "orgchart", {}, [](const char* name) { return std::string(name) == "DISPLAY" ? ":64999" : ""; },
      host::DisplayOpens);
  EXPECT_NE(line.find("DISPLAY=:64999"), std::string::npos) << line;
  EXPECT_NE(line.find("xvfb-run -a orgchart"), std::string::npos) << line;
}

}  // namespace
