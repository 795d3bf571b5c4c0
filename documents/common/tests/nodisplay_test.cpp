// Both documents started as programs on a machine without a display: one line that says what
// is missing, before Qt starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

// Runs a document program with DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM removed from its
// environment (plus `set`); its exit status, and its output in `output`.
int RunWithoutDisplay(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& set, std::string& output) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                   "-u", "QT_QPA_PLATFORM"};
  argv.insert(argv.end(), set.begin(), set.end());
  argv.push_back(testsupport::BinDir() + "/" + program);
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::Run(argv, "", {}, &output, std::chrono::seconds(60));
}

TEST(NoDisplay, EachDocumentSaysWhatItNeedsAndEnds) {
  const std::string page = "http://127.0.0.1:9/asp/admin/orgshift/DOCMAIN.VBD";
  for (const std::string program : {"orgchart", "filedrop"}) {
    std::string output;
    EXPECT_EQ(RunWithoutDisplay(program, {page}, {}, output), 1) << program << ": " << output;
    ASSERT_FALSE(output.empty()) << program;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << program << ": one line: " << output;
    for (const char* part : {"DISPLAY", "xvfb-run", "ssh -X"}) {
      EXPECT_NE(output.find(part), std::string::npos) << program << ": " << part;
    }
    EXPECT_EQ(output.find("Reinstalling"), std::string::npos) << program << ": Qt never started";

    // A display that is set but names no server (a closed Xvfb, a dead Wayland compositor):
    // the same status and way on, never Qt's abort.
    for (const std::string set : {"DISPLAY=:64999", "WAYLAND_DISPLAY=no-such-compositor-64999"}) {
      output.clear();
      EXPECT_EQ(RunWithoutDisplay(program, {page}, {set}, output), 1) << program << " " << set << ": " << output;
      EXPECT_NE(output.find(set), std::string::npos) << program << ": " << output;
      EXPECT_NE(output.find("xvfb-run -a"), std::string::npos) << program << ": " << output;
      EXPECT_EQ(output.find("Reinstalling"), std::string::npos) << program << ": " << output;
    }

    // A platform that needs no display passes the check: the program goes on to its session
    // (here a cookie file that is not there).
    output.clear();
    EXPECT_EQ(RunWithoutDisplay(program, {page, "--cookie-jar", "/nonexistent/jar"},
                                {"QT_QPA_PLATFORM=offscreen"}, output),
              2)
        << program << ": " << output;
    EXPECT_EQ(output.find("DISPLAY"), std::string::npos) << program << ": " << output;
  }
}

}  // namespace
