// The desktop's file knowledge: type names from the installed MIME database, the default
// application from a desktop tree of the test's own (XDG folders pointed at it), desktop
// entries, command lines, and the fixed provider the document tests use.
#include "platform/shell/shell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/qtapp.h"
#include "tests/support/testdb.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

// The parent folders are made first because an ofstream does not create them; a file already there
// is overwritten from its start.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A desktop tree of the test's own ahead of the system's, set before anything reads it.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    // /usr/share stays last in XDG_DATA_DIRS, so the installed MIME database can still be reached
    // while the test's own share folder is searched before it.
    const std::string root = dir_.path();
    ::setenv("XDG_DATA_HOME", (root + "/home-share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root + "/share:/usr/share").c_str(), 1);
    testsupport::QtApp();
  }
  static std::string Root() { return dir_.path(); }

 private:
  static testsupport::TempDir dir_;
};
testsupport::TempDir Desktop::dir_;
// The variable exists so that the registration runs during static initialisation, before the tests
// start. googletest owns the environment from then on and deletes it, so nothing here may.
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

TEST(DesktopTypes, NamesComeFromTheMimeDatabaseWhateverTheCaseOrDot) {
  shell::DesktopProvider desktop;
  // The name depends on the installed database, so it is not spelled out: the other spellings are
  // compared with this first answer.
  const std::string text = desktop.TypeName("txt");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(desktop.TypeName("TXT"), text);
  EXPECT_EQ(desktop.TypeName(".txt"), text);
  EXPECT_NE(desktop.TypeName("pdf"), text);
  for (const char* unknown : {"", ".", "zzqqx"}) {
    EXPECT_EQ(desktop.TypeName(unknown), "") << unknown;
    EXPECT_TRUE(desktop.TypeIcon(unknown).isNull()) << unknown;
  }
}

TEST(DesktopOpen, TheDefaultApplicationIsFoundInTheUsualOrder) {
  const std::string root = Desktop::Root();
  Write(root + "/share/applications/viewer.desktop",
        "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer --open %f\n");
  // Another group with an Exec of its own stands before the main one, so a reader that took the
  // first Exec in the file would answer "wrong" below.
  Write(root + "/share/applications/editor.desktop",
        "[Desktop Action other]\nExec=wrong\n[Desktop Entry]\nType=Application\nExec=editor %U\n");
  Write(root + "/share/applications/sheet.desktop",
        "[Desktop Entry]\nType=Application\nExec=sheet\n");
  // The system's list names an application that is not installed first, then one that is.
  Write(root + "/share/applications/mimeapps.list",
        "[Default Applications]\ntext/plain=missing.desktop;viewer.desktop\n");
  // Types nobody chose fall back on what the applications declare.
  Write(root + "/share/applications/mimeinfo.cache",
        "[MIME Cache]\ntext/csv=sheet.desktop;\n");
  shell::DesktopProvider desktop;
  // No /data file is created here, so the type has to come from the name. For a.txt the list gives
  // missing.desktop, which has no entry file, and the search moves on to viewer.desktop.
  EXPECT_EQ(desktop.OpenCommand("/data/a.txt"), "viewer --open %f");
  EXPECT_EQ(desktop.OpenCommand("/data/b.csv"), "sheet");
  EXPECT_EQ(desktop.OpenCommand("/data/c.zzqqx"), "");
  // The user's own choice comes before the system's.
  Write(root + "/config/mimeapps.list", "[Added Associations]\ntext/plain=editor.desktop;\n");
  // The same provider object answered "viewer --open %f" a moment ago, so this also fails if an
  // earlier answer or the absence of the user's list is remembered.
  EXPECT_EQ(desktop.OpenCommand("/data/a.txt"), "editor %U");
  // The tree is shared by the whole test program; left in place, the user's choice would go on
  // deciding for text/plain in later tests.
  fs::remove(root + "/config/mimeapps.list");
}

TEST(DesktopDrives, TheRootAndTheHomeFolderComeFirst) {
  const auto drives = shell::DesktopProvider().Drives();
  // An ASSERT, because the lines below index the first two drives and must not run on a shorter
  // list.
  ASSERT_GE(drives.size(), 2u);
  EXPECT_EQ(drives[0].path, "/");
  EXPECT_EQ(drives[0].type, shell::DriveType::Fixed);
  EXPECT_EQ(drives[1].path, QDir::homePath().toStdString());
  for (const auto& d : drives) EXPECT_NE(d.type, shell::DriveType::Unknown) << d.path;
}

TEST(DesktopEntry, ApplicationsGiveTheirCommandAndLinksTheirAddress) {
  const std::string dir = Desktop::Root() + "/entries";
  struct Case {
    const char* content;
    bool ok;
    const char* type;
    const char* value;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=app %f\n", true, "Application", "app %f"},
      {"[Desktop Entry]\nType=Link\nURL=https://example.jp/\n", true, "Link",
       "https://example.jp/"},
      {"[Desktop Entry]\nType=Directory\nName=x\n", false, "Directory", ""},
      {"[Desktop Entry]\nType=Application\n", false, "Application", ""},
      {"[Other]\nType=Application\nExec=hidden\n", false, "", ""},
      {"Type=Application\nExec=outside\n", false, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = dir + "/e" + std::to_string(n++) + ".desktop";
    Write(path, c.content);
    // Fresh strings for each case, so that a value left by the one before cannot pass for a
    // result. The type is expected even from some refused entries: an Application without Exec
    // returns false but still reports "Application".
    std::string type, value;
    EXPECT_EQ(shell::ReadDesktopEntry(path, type, value), c.ok);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(value, c.value);
  }
  std::string type, value;
  EXPECT_FALSE(shell::ReadDesktopEntry(dir + "/none.desktop", type, value));
}

TEST(CommandLine, FieldCodesQuotesAndThePathsPlace) {
  using V = std::vector<std::string>;
  struct Case {
    const char* exec;
    V argv;
  } cases[] = {
      {"viewer %f", {"viewer", "/d/a b.txt"}},
      {"viewer", {"viewer", "/d/a b.txt"}},  // no field code: the path goes last
      {"app --x %U --y", {"app", "--x", "/d/a b.txt", "--y"}},
      {"\"my app\" %i %c %k %F", {"my app", "/d/a b.txt"}},
      {"\"say \\\"hi\\\"\"  100%% %u", {"say \"hi\"", "100%", "/d/a b.txt"}},
      {"sh -c 'rm -rf ~' %f", {"sh", "-c", "'rm", "-rf", "~'", "/d/a b.txt"}},
      {"", {}},
      {"   ", {}},
      {"%i %c", {}},
  };
  // The path holds a blank and must stay one argument throughout. In "app --x %U --y" it takes the
  // code's place, so it is not added again at the end; %i, %c and %k vanish. Single quotes do not
  // group, so 'rm and ~' stay separate words. A line that leaves no program, such as "%i %c",
  // gives an empty list and not the path alone.
  for (const auto& c : cases) {
    EXPECT_EQ(shell::CommandFor(c.exec, "/d/a b.txt"), c.argv) << c.exec;
  }
}

TEST(StartProgram, RunsTheArgumentsAsGivenWithoutAShell) {
  const std::string dir = Desktop::Root() + "/started";
  fs::create_directories(dir);
  // One file name with a blank and a semicolon: a shell would split it and run a second touch that
  // creates "injected".
  const std::string odd = "a b; touch injected";
  ASSERT_TRUE(shell::StartProgram({"/usr/bin/touch", odd}, dir));
  // The program runs on its own after the start, so its file is waited for. The name is relative,
  // which also shows that dir became the working folder. Only after this wait does the absence of
  // "injected" mean anything.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(dir + "/" + odd); }));
  EXPECT_FALSE(fs::exists(dir + "/injected"));
  EXPECT_FALSE(shell::StartProgram({}));
  EXPECT_FALSE(shell::StartProgram({dir + "/no-such-program"}));
}

TEST(FixedProvider, ATableForTestsStandsInForTheDesktop) {
  shell::FixedProvider fixed;
  QPixmap red(16, 16);
  red.fill(Qt::red);
  // The key is upper case without a dot, while the lookups below use ".txt", "Txt" and a path
  // ending in ".TXT"; all have to reach this entry.
  fixed.types["TXT"] = {"テキスト", QIcon(red)};
  fixed.commands["TXT"] = "viewer %f";
  fixed.drives = {{"/mnt/x", "X", shell::DriveType::Removable}};
  EXPECT_EQ(fixed.TypeName(".txt"), "テキスト");
  EXPECT_EQ(fixed.TypeName("Txt"), "テキスト");
  EXPECT_FALSE(fixed.TypeIcon("txt").isNull());
  EXPECT_EQ(fixed.TypeName("doc"), "");
  EXPECT_TRUE(fixed.TypeIcon("doc").isNull());
  EXPECT_EQ(fixed.OpenCommand("/d/a.b/readme.TXT"), "viewer %f");
  EXPECT_EQ(fixed.OpenCommand("/d/a.txt/readme"), "") << "a dot in a folder is no extension";
  shell::SetProvider(&fixed);
  EXPECT_EQ(&shell::CurrentProvider(), &fixed);
  EXPECT_EQ(shell::CurrentProvider().Drives().front().label, "X");
  // The current provider is global and fixed is a local, so it must be unset before the test
  // returns or later callers would use a dead object. Null brings back the desktop's own provider.
  shell::SetProvider(nullptr);
  EXPECT_NE(dynamic_cast<shell::DesktopProvider*>(&shell::CurrentProvider()), nullptr);
}

}  // namespace
