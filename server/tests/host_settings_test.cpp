// The host program's settings file, read by the program itself: it stops at start-up with the
// reason before it opens a port or a database.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace {

// The service on `root`, listening on `port` of the loopback address.
std::vector<std::string> ServiceArgv(const std::string& root, int port) {
  return {testsupport::BinDir() + "/orgshift_s", "--root", root, "--listen",
          "127.0.0.1:" + std::to_string(port)};
}

// Keys without regard to case, blanks and tabs trimmed around keys and values, "=" kept inside
// a value; "#" starts a comment only as a line's first character other than blanks and tabs,
// so a value (a password) may hold one; a line without "=" or with an empty key stops the
// program.
TEST(HostSettingsTest, LineRulesAndMessages) {
  struct Case {
    const char* name;
    const char* file;
    const char* said;  // the line on the error output after "orgshift_s: "
  } cases[] = {
      {"value read, trimmed, '=' kept", "# host\n listen \t=\t bad=value \t\n",
       "invalid listen address bad=value (address:port expected)"},
      {"'#' inside a value kept", "LISTEN=Org#shift-7\n",
       "invalid listen address Org#shift-7 (address:port expected)"},
      {"'#' after a value kept", "LISTEN = bad # not a comment\n",
       "invalid listen address bad # not a comment (address:port expected)"},
      {"comment lines, indented too", "#LISTEN=first\n \t# LISTEN=second\nLISTEN=third\n",
       "invalid listen address third (address:port expected)"},
      {"'#' starts no key", "#\n=#value\n", "settings file @: invalid line (key=value expected)"},
      {"last setting wins", "LISTEN=first\nListen=second\n",
       "invalid listen address second (address:port expected)"},
      {"line without '='", "THREADS=4\nLISTEN\n", "settings file @: invalid line (key=value expected)"},
      {"empty key", " \t= value\n", "settings file @: invalid line (key=value expected)"},
  };
  testsupport::TempDir root;
  const std::string config = root.path() + "/host.ini";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(config, std::ios::trunc) << c.file;
    std::string output;
    EXPECT_EQ(testsupport::Run({testsupport::BinDir() + "/orgshift_s", "--root", root.path(),
                                "--config", config},
                               root.path(), {}, &output),
              2);
    std::string said = c.said;
    if (const size_t at = said.find('@'); at != std::string::npos) said.replace(at, 1, config);
    EXPECT_EQ(output, "orgshift_s: " + said + "\n");
  }
  // A settings file named on the command line must be there; the default one may be missing.
  std::string output;
  EXPECT_EQ(testsupport::Run({testsupport::BinDir() + "/orgshift_s", "--root", root.path(),
                              "--config", root.path() + "/missing.ini"},
                             root.path(), {}, &output),
            2);
  EXPECT_EQ(output, "orgshift_s: cannot read the settings file " + root.path() + "/missing.ini\n");
}

// A port another server listens on is not shared: the second server (on a root of its own)
// stops at once with the reason and a non-zero status, and the first one keeps the port.
TEST(HostSettingsTest, APortInUseStopsTheSecondServer) {
  testsupport::TempDir root, otherRoot;
  testsupport::Process first;
  const int port = testsupport::StartListening(
      first, [&](int p) { return ServiceArgv(root.path(), p); }, root.path());
  ASSERT_GT(port, 0);
  std::string output;
  EXPECT_EQ(testsupport::Run(ServiceArgv(otherRoot.path(), port), otherRoot.path(), {}, &output), 1);
  EXPECT_NE(output.find("orgshift_s: cannot listen on 127.0.0.1:" + std::to_string(port) +
                        ": address already in use\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("listening"), std::string::npos) << output;
  EXPECT_TRUE(first.Running());
  first.Stop();
}

// One document root, one service: a second service on the root of a running one is refused
// with a line naming the root and the running service, while one on another root starts; a
// service killed outright leaves nothing that keeps the next one from starting.
TEST(HostSettingsTest, ASecondServiceOnOneRootIsRefused) {
  testsupport::TempDir root, otherRoot;
  testsupport::Process first;
  const int port = testsupport::StartListening(
      first, [&](int p) { return ServiceArgv(root.path(), p); }, root.path());
  ASSERT_GT(port, 0);

  std::string output;
  EXPECT_EQ(testsupport::Run(ServiceArgv(root.path(), 0), root.path(), {}, &output), 1);
  EXPECT_NE(output.find("orgshift_s: the document root " + root.path() +
                        " is served already by another orgshift_s (process " +
                        std::to_string(first.pid()) + ", listening on 127.0.0.1:" +
                        std::to_string(port) + ")"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("listening on http"), std::string::npos) << output;
  EXPECT_TRUE(first.Running());

  testsupport::Process other;
  EXPECT_GT(testsupport::StartListening(
                other, [&](int p) { return ServiceArgv(otherRoot.path(), p); }, otherRoot.path()),
            0);
  other.Stop();

  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  first.Wait(std::chrono::seconds(30));
  testsupport::Process next;
  EXPECT_GT(testsupport::StartListening(
                next, [&](int p) { return ServiceArgv(root.path(), p); }, root.path()),
            0);
  next.Stop();
}

}  // namespace
