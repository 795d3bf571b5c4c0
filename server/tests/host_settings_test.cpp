// The host program's settings file, read by the program itself: it stops at start-up with the
// reason before it opens a port or a database.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace {

// Keys without regard to case, blanks and tabs trimmed around keys and values, comments cut,
// "=" kept inside a value; a line without "=" or with an empty key stops the program.
TEST(HostSettingsTest, LineRulesAndMessages) {
  struct Case {
    const char* name;
    const char* file;
    const char* said;  // the line on the error output after "orgshift_s: "
  } cases[] = {
      {"value read, trimmed, '=' kept", "# host\n listen \t=\t bad=value \t# not here\n",
       "invalid listen address bad=value (address:port expected)"},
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

}  // namespace
