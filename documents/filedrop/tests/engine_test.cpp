// The engine on its own, without any window: the commands against the cabinet service and real
// FTP servers (pyftpdlib, and hostile ones), with a scripted interface in place of the window.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <iostream>
#include <sstream>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "documents/common/transport.h"
#include "documents/filedrop/engine.h"
#include "documents/filedrop/rules.h"
#include "site.h"
#include "tests/support/standinhttp.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using filedrop::DuplicateAnswer;
using filedrop::Failure;
using filedrop::ServerListing;
using filedrop::TransferEngine;
using filedrop::TransferEvent;
using filedrop::YesNoCancel;
using filedroptest::ReadAll;
using filedroptest::WriteAll;
using Outcome = TransferEngine::Outcome;

namespace {

// The temporary upload files anywhere below dir.
std::vector<std::string> UploadTemps(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (inet::IsUploadTempName(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}

class ScriptedUi : public filedrop::EngineUi {
 public:
  YesNoCancel SaveFolders() override {
    ++saveAsked;
    return Next(saveAnswers, YesNoCancel::kYes);
  }
  std::optional<DuplicateAnswer> DuplicateFolder(const std::string& name) override {
    asked.push_back(name);
    return Next(duplicateAnswers, std::optional<DuplicateAnswer>());
  }
  YesNoCancel LocalFolderExists(const std::string& name) override {
    asked.push_back(name);
    if (onAsk) onAsk();
    return Next(existsAnswers, YesNoCancel::kCancel);
  }
  void Failed(const Failure& f) override {
    failures.push_back(f);
    if (onFailed) onFailed();
  }
  void Progress(const TransferEvent& e) override {
    events.push_back(e);
    if (onProgress) onProgress(e);
  }

  template <class T>
  static T Next(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T a = q.front();
    q.pop_front();
    return a;
  }
  std::deque<YesNoCancel> saveAnswers, existsAnswers;
  std::deque<std::optional<DuplicateAnswer>> duplicateAnswers;
  int saveAsked = 0;
  std::vector<std::string> asked;
  std::vector<Failure> failures;
  std::vector<TransferEvent> events;
  std::function<void()> onFailed, onAsk;
  std::function<void(const TransferEvent&)> onProgress;
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.ftpMode = Mode();
    site_.ftpListing = Listing();
    ASSERT_TRUE(site_.Start(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  virtual testsupport::FtpServerMode Mode() const { return testsupport::FtpServerMode::kNormal; }
  virtual testsupport::FtpListing Listing() const { return {}; }
  filedrop::TransferSite SiteOf(const std::string& cabinet = "cabinet0001") {
    filedrop::TransferSite s;
    s.hostName = site_.HostName();
    s.requestASP = "/asp/folder2/VB/DROPSRV/WebClass1.ASP";
    s.cabinetPath = cabinet;
    s.ftp.port = site_.FtpPort();
    return s;
  }
  // The code of a folder of the cabinet's top (or of `parent`) by its name.
  std::string CodeOf(TransferEngine& e, const std::string& name, const std::string& parent = "") {
    std::vector<std::vector<std::string>> rows;
    const std::string where = "&open_cab_cd=0001&open_fol_cd=" + (parent.empty() ? "" : parent.substr(4));
    filedrop::PagedRows([&](const std::string& q) { return e.Request(q); }, "ReqNo=33" + where,
                        "ReqNo=43" + where, 2, rows);
    for (auto& r : rows) {
      if (r[1] == name) return r[0];
    }
    return "";
  }
  fs::path Cabinet() const { return site_.share / "cabinet0001"; }

  filedroptest::CabinetSite site_;
  const std::string cabinet_ = "/share/cabinet0001";
};

TEST_F(Engine, RecursiveCommandsThroughTheInterface) {
  const fs::path tree = site_.local / "議事録";
  fs::create_directories(tree / "第1回");
  fs::create_directories(tree / "空");
  WriteAll(tree / "a.txt", "hello");
  const std::string big(3 * 1024 * 1024, 'b');
  WriteAll(tree / "big.bin", big);
  WriteAll(tree / "第1回" / "メモ.txt", "memo");

  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  EXPECT_EQ(engine.Upload({{tree.string(), "議事録", true}}, false, cabinet_, ""), Outcome::kDone);
  EXPECT_EQ(ui.saveAsked, 1);
  EXPECT_TRUE(ui.failures.empty());
  const std::string top = CodeOf(engine, "議事録");
  ASSERT_EQ(top.size(), 9u);
  const std::string first = CodeOf(engine, "第1回", top);
  ASSERT_EQ(first.size(), 9u);
  EXPECT_EQ(CodeOf(engine, "空", top).size(), 9u);
  const fs::path remote = Cabinet() / top;
  EXPECT_EQ(ReadAll(remote / "a.txt"), "hello");
  EXPECT_TRUE(ReadAll(remote / "big.bin") == big);
  EXPECT_EQ(ReadAll(remote / first / "メモ.txt"), "memo");
  // Progress within the big file and the folder's end.
  bool within = false, folderDone = false;
  for (const TransferEvent& e : ui.events) {
    if (e.kind == TransferEvent::kBytes && e.done > 0 && e.done < e.total) within = true;
    if (e.kind == TransferEvent::kFolderDone) folderDone = true;
  }
  EXPECT_TRUE(within);
  EXPECT_TRUE(folderDone);

  // The same tree again: the duplicate question; cancel sends nothing, yes merges and asks
  // again at each nested duplicate (two), yes to all asks once.
  WriteAll(tree / "new.txt", "new");
  struct Case {
    std::deque<std::optional<DuplicateAnswer>> answers;
    size_t asked;
    bool merged;
  };
  for (const Case& c : {Case{{DuplicateAnswer::kCancel}, 1, false},
                        Case{{std::nullopt}, 1, false},  // closed: the cancel of before holds
                        Case{{DuplicateAnswer::kYes, DuplicateAnswer::kYes, DuplicateAnswer::kYes}, 3, true},
                        Case{{DuplicateAnswer::kYesToAll}, 1, true}}) {
    fs::remove(remote / "new.txt");
    ui.asked.clear();
    ui.duplicateAnswers = c.answers;
    EXPECT_EQ(engine.Upload({{tree.string(), "議事録", true}}, false, cabinet_, ""), Outcome::kDone);
    EXPECT_EQ(ui.asked.size(), c.asked);
    EXPECT_EQ(fs::exists(remote / "new.txt"), c.merged);
  }

  // Down into another local folder, whole.
  const fs::path other = site_.work / "other";
  fs::create_directories(other);
  EXPECT_EQ(engine.Download({{"a.txt", "a.txt", false}}, cabinet_ + "/" + top, other.string()),
            Outcome::kDone);
  EXPECT_EQ(ReadAll(other / "a.txt"), "hello");
  EXPECT_EQ(engine.Download({{top, "議事録", true}}, cabinet_, other.string()), Outcome::kDone);
  EXPECT_TRUE(ReadAll(other / "議事録" / "big.bin") == big);
  EXPECT_EQ(ReadAll(other / "議事録" / "第1回" / "メモ.txt"), "memo");
  EXPECT_TRUE(fs::is_directory(other / "議事録" / "空"));
  // Over the existing folder: no leaves it, cancel ends the tree, yes overwrites.
  WriteAll(other / "議事録" / "a.txt", "local");
  for (auto [answer, after, mode] :
       {std::tuple{YesNoCancel::kNo, "local", filedrop::OverwriteMode::kAsk},
        std::tuple{YesNoCancel::kCancel, "local", filedrop::OverwriteMode::kCancelled},
        std::tuple{YesNoCancel::kYes, "hello", filedrop::OverwriteMode::kOverwrite}}) {
    ui.existsAnswers = {answer};
    EXPECT_EQ(engine.Download({{top, "議事録", true}}, cabinet_, other.string()), Outcome::kDone);
    EXPECT_EQ(ReadAll(other / "議事録" / "a.txt"), after);
    EXPECT_EQ(engine.overwriteMode, mode);
  }
  // A name from the service that is no plain name never becomes a local path.
  ui.failures.clear();
  EXPECT_FALSE(engine.Folder_DOWNLOAD(top, "../escape", other.string(), cabinet_));
  EXPECT_FALSE(fs::exists(site_.work / "escape"));
  ASSERT_EQ(ui.failures.size(), 1u);
  EXPECT_EQ(ui.failures[0].error, inet::kErrInvalidName);

  // Deleted through the service, children first.
  ui.failures.clear();
  EXPECT_EQ(engine.Delete({{top, "", true}}, cabinet_, ""), Outcome::kDone);
  EXPECT_TRUE(ui.failures.empty());
  EXPECT_EQ(CodeOf(engine, "議事録"), "");
  EXPECT_FALSE(fs::exists(remote));

  // A file that cannot be deleted is told with the FTP failure.
  EXPECT_EQ(engine.Delete({{"missing.txt", "", false}}, cabinet_, ""), Outcome::kFailed);
  ASSERT_EQ(ui.failures.size(), 1u);
  EXPECT_EQ(ui.failures[0].kind, Failure::kItem);
  EXPECT_EQ(ui.failures[0].item, "missing.txt");
  EXPECT_EQ(ui.failures[0].error, inet::kErrExtended);
  EXPECT_FALSE(ui.failures[0].nested);
}

// The server pane's rows: a service row shows only with a plain directory of its code; files
// inside a cabinet only.
TEST_F(Engine, ServerListingMergesTheServiceAndTheFtpListing) {
  ScriptedUi ui;
  TransferEngine engine(SiteOf(""), ui);
  fs::create_directory(site_.share / "cabinet0004");  // a directory without a row
  WriteAll(site_.share / "root.txt", "r");
  ServerListing cabinets = engine.ListServer("/share", true, "");
  ASSERT_EQ(cabinets.status, ServerListing::kListed);
  ASSERT_EQ(cabinets.entries.size(), 3u);
  EXPECT_EQ(cabinets.entries[0].code, "cabinet0001");
  EXPECT_EQ(cabinets.entries[0].name, "総務課");
  EXPECT_EQ(cabinets.entries[0].right, "Z");
  EXPECT_EQ(cabinets.entries[0].basePath, "/share/cabinet0001");
  EXPECT_EQ(cabinets.listedDir, "/share");

  TransferEngine in(SiteOf(), ui);
  const std::string code = in.CreateFolder("", "議事録");
  ASSERT_EQ(code.size(), 9u) << code;
  EXPECT_TRUE(docs::IsErrorReply(in.CreateFolder("", "議事録")));  // a duplicate
  WriteAll(Cabinet() / "a.txt", std::string(1025, 'a'));
  ServerListing rows = in.ListServer(cabinet_, false, "");
  ASSERT_EQ(rows.status, ServerListing::kListed);
  ASSERT_EQ(rows.entries.size(), 2u);
  EXPECT_EQ(rows.entries[0].kind, filedrop::ServerEntry::kFolder);
  EXPECT_EQ(rows.entries[0].code, code);
  EXPECT_EQ(rows.entries[1].kind, filedrop::ServerEntry::kFile);
  EXPECT_EQ(rows.entries[1].size, 1025);
  // The folder's information, for a rename.
  EXPECT_FALSE(docs::IsErrorReply(in.FolderInfo(code)));
  // The service failing.
  TransferEngine nowhere(SiteOf("cabinet9999"), ui);
  const ServerListing failed = nowhere.ListServer("/share/cabinet9999", false, "");
  EXPECT_EQ(failed.status, ServerListing::kServiceFailed);
  EXPECT_EQ(failed.reply, "ERROR:NORIGHT");
  // The FTP server gone.
  site_.StopFtp();
  EXPECT_EQ(in.ListServer(cabinet_, false, "").status, ServerListing::kNoConnection);
}

// A server that refuses one file of a folder: the file is told (its path, the FTP failure and
// the server's reply), the folder as not sent, the command ends failed, and every other file
// is sent.
class RefusingServer : public Engine {
  testsupport::FtpServerMode Mode() const override { return testsupport::FtpServerMode::kRefuse; }
};

TEST_F(RefusingServer, ARefusedFileInAFolderIsToldAndTheOthersAreSent) {
  const fs::path tree = site_.local / "資料";
  fs::create_directories(tree / "内");
  for (const char* n : {"a.txt", "b.txt", "refuse-me.txt", "d.txt"}) WriteAll(tree / n, n);
  WriteAll(tree / "内" / "e.txt", "e");
  WriteAll(site_.local / "refuse-top.txt", "t");
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  EXPECT_EQ(engine.Upload({{tree.string(), "資料", true},
                           {(site_.local / "refuse-top.txt").string(), "refuse-top.txt", false}},
                          false, cabinet_, ""),
            Outcome::kFailed);
  ASSERT_EQ(ui.failures.size(), 3u);
  EXPECT_EQ(ui.failures[0].kind, Failure::kItem);
  EXPECT_EQ(ui.failures[0].item, "資料/refuse-me.txt");
  EXPECT_TRUE(ui.failures[0].nested);
  EXPECT_EQ(ui.failures[0].error, inet::kErrExtended);
  EXPECT_EQ(ui.failures[0].reply.substr(0, 3), "553");
  EXPECT_EQ(ui.failures[1].kind, Failure::kFolderNotSent);
  EXPECT_EQ(ui.failures[1].item, "資料");
  EXPECT_EQ(ui.failures[2].item, "refuse-top.txt");
  EXPECT_FALSE(ui.failures[2].nested);
  const fs::path remote = Cabinet() / CodeOf(engine, "資料");
  for (const char* n : {"a.txt", "b.txt", "d.txt"}) EXPECT_EQ(ReadAll(remote / n), n);
  EXPECT_FALSE(fs::exists(remote / "refuse-me.txt"));
  EXPECT_EQ(ReadAll(remote / CodeOf(engine, "内", CodeOf(engine, "資料")) / "e.txt"), "e");
  EXPECT_TRUE(UploadTemps(Cabinet()).empty());
}

// Downloads and deletes tell their items too: a file that does not arrive whole inside a
// folder, a folder the service will not delete.
class ShortServer : public Engine {
  testsupport::FtpServerMode Mode() const override { return testsupport::FtpServerMode::kShort; }
};

TEST_F(ShortServer, AFileCutShortInsideAFolderIsToldAndTheCommandFails) {
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  const std::string code = engine.CreateFolder("", "報告");
  ASSERT_EQ(code.size(), 9u);
  WriteAll(Cabinet() / code / "cut.bin", std::string(100000, 'c'));
  EXPECT_EQ(engine.Download({{code, "報告", true}}, cabinet_, site_.local.string()), Outcome::kFailed);
  ASSERT_EQ(ui.failures.size(), 1u);
  EXPECT_EQ(ui.failures[0].item, "報告/cut.bin");
  EXPECT_EQ(ui.failures[0].error, inet::kErrConnectionAborted);
  EXPECT_FALSE(fs::exists(site_.local / "報告" / "cut.bin"));
}

// A listing without end: the server pane's listing fails at its bound, in time, and keeps
// nothing.
class FloodingServer : public Engine {
  testsupport::FtpServerMode Mode() const override { return testsupport::FtpServerMode::kFlood; }
};

TEST_F(FloodingServer, AnEndlessListingFailsAtItsBound) {
  WriteAll(Cabinet() / ".flood", "");
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  const auto start = std::chrono::steady_clock::now();
  const ServerListing l = engine.ListServer(cabinet_, false, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(l.status, ServerListing::kListingFailed);
  EXPECT_EQ(l.error, inet::kErrOperationCancelled);
  EXPECT_TRUE(l.entries.empty());
  // A folder download or delete whose listing never ends fails and says so.
  const std::string code = engine.CreateFolder("", "大量");
  WriteAll(Cabinet() / code / ".flood", "");
  EXPECT_EQ(engine.Download({{code, "大量", true}}, cabinet_, site_.local.string()), Outcome::kFailed);
  ASSERT_EQ(ui.failures.size(), 1u);
  EXPECT_EQ(ui.failures[0].item, "大量");
  EXPECT_EQ(ui.failures[0].error, inet::kErrOperationCancelled);
}

// Cancel during a long upload: the command ends at once, and what arrived of the file is removed
// from the server again.
class DrippingServer : public Engine {
  testsupport::FtpServerMode Mode() const override { return testsupport::FtpServerMode::kDrip; }
};

TEST_F(DrippingServer, CancelOnceTheServerTookTheFileLeavesItsOldFileAsItWas) {
  WriteAll(site_.local / "long.bin", std::string(4 << 20, 'l'));
  WriteAll(Cabinet() / "long.bin", "old");
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  // Cancelled once the server has made the temporary file: the STOR was accepted.
  // The folder's listing before the file crawls too: the time counts from the cancel.
  bool accepted = false;
  auto start = std::chrono::steady_clock::now();
  ui.onProgress = [&](const TransferEvent& e) {
    if (e.kind == TransferEvent::kBytes && !accepted && !UploadTemps(Cabinet()).empty()) {
      accepted = true;
      start = std::chrono::steady_clock::now();
      engine.Cancel();
    }
  };
  EXPECT_EQ(engine.Upload({{(site_.local / "long.bin").string(), "long.bin", false}}, false,
                          cabinet_, ""),
            Outcome::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kQuickStepLimit);
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(ui.failures.empty());
  EXPECT_EQ(ReadAll(Cabinet() / "long.bin"), "old");
  EXPECT_TRUE(UploadTemps(Cabinet()).empty());
}

// A folder uploaded into a new folder: cancelled while a small file of it is on its way (under a
// temporary name, as every file goes), the command ends at once and the piece is deleted again.
TEST_F(DrippingServer, CancelDuringAFileOfANewFolderLeavesNoPiece) {
  const fs::path tree = site_.local / "長い";
  fs::create_directories(tree);
  WriteAll(tree / "long.bin", std::string(512 << 10, 'l'));
  WriteAll(tree / "a", "a");  // a second file: for one file alone no listing is made
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  // The name the server stores the bytes under, once it has accepted the STOR.
  const auto stored = [&] {
    for (auto& e : fs::recursive_directory_iterator(Cabinet())) {
      const std::string name = e.path().filename().string();
      if (name == "long.bin" || inet::IsUploadTempName(name)) return name;
    }
    return std::string();
  };
  std::string accepted;
  ui.onProgress = [&](const TransferEvent& e) {
    if (e.kind == TransferEvent::kBytes && accepted.empty()) {
      accepted = stored();
      if (!accepted.empty()) engine.Cancel();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.Upload({{tree.string(), "長い", true}}, false, cabinet_, ""),
            Outcome::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kQuickStepLimit);
  EXPECT_TRUE(inet::IsUploadTempName(accepted)) << accepted;
  EXPECT_TRUE(ui.failures.empty());
  EXPECT_EQ(stored(), "");
}

// A server that keeps 64 KB of a file and answers 426. Into a new folder, the cut file is told
// and deleted again while the others arrive; into a folder the service hands out new but whose
// directory was left behind with files in it, a file of the same name stays as it was.
class CuttingServer : public Engine {
  testsupport::FtpServerMode Mode() const override { return testsupport::FtpServerMode::kCut; }
};

TEST_F(CuttingServer, ACutFileOfANewFolderLeavesNoPieceAndALeftBehindFileStays) {
  const std::string big(200 * 1024, 'b');
  for (const char* folder : {"資料", "報告"}) {
    fs::create_directories(site_.local / folder);
    WriteAll(site_.local / folder / "a.txt", "a");
    WriteAll(site_.local / folder / "big.bin", big);
  }
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  EXPECT_EQ(engine.Upload({{(site_.local / "資料").string(), "資料", true}}, false, cabinet_, ""),
            Outcome::kFailed);
  ASSERT_EQ(ui.failures.size(), 2u);
  EXPECT_EQ(ui.failures[0].kind, Failure::kItem);
  EXPECT_EQ(ui.failures[0].item, "資料/big.bin");
  EXPECT_EQ(ui.failures[1].kind, Failure::kFolderNotSent);
  const std::string code = CodeOf(engine, "資料");
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(ReadAll(Cabinet() / code / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(Cabinet() / code / "big.bin"));

  // The directory of the code the service would give next, left behind by an earlier folder:
  // the service passes over it, and it stays as it was.
  char next[16];
  std::snprintf(next, sizeof next, "%s%05d", code.substr(0, 4).c_str(),
                std::stoi(code.substr(4)) + 1);
  fs::create_directories(Cabinet() / next);
  WriteAll(Cabinet() / next / "big.bin", "old");
  ui.failures.clear();
  EXPECT_EQ(engine.Upload({{(site_.local / "報告").string(), "報告", true}}, false, cabinet_, ""),
            Outcome::kFailed);
  const std::string got = CodeOf(engine, "報告");
  ASSERT_EQ(got.size(), 9u);
  EXPECT_NE(got, next);
  ASSERT_EQ(ui.failures.size(), 2u);
  EXPECT_EQ(ui.failures[0].item, "報告/big.bin");
  EXPECT_EQ(ReadAll(Cabinet() / next / "big.bin"), "old");
  EXPECT_FALSE(fs::exists(Cabinet() / next / "a.txt"));
  EXPECT_EQ(ReadAll(Cabinet() / got / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(Cabinet() / got / "big.bin"));
  EXPECT_TRUE(UploadTemps(Cabinet()).empty());
}

// The code the service gives to the next new folder of the cabinet's top (it makes one to see).
std::string NextCode(TransferEngine& engine) {
  const std::string code = engine.CreateFolder("", "採番");
  if (code.size() != 9) return "";
  char next[16];
  std::snprintf(next, sizeof next, "%s%05d", code.substr(0, 4).c_str(), std::stoi(code.substr(4)) + 1);
  return next;
}

// The directory the service's next code names was left behind holding a file that the server's
// plain LIST does not show: a dot-file hidden from LIST (with MLSD offered, or with neither
// MLSD nor a LIST that heeds "-a"), or one behind a line no parser can place. An uploaded
// folder holds a file of that name, which the server cuts after 64 KB: the file that was there
// stays as it was, and the rest of the folder arrives.
struct LeftBehindCase {
  const char* label;
  testsupport::FtpListing listing;
  const char* name;
  const char* listed;  // the canned listing, or null
};

class LeftBehindFiles : public Engine, public ::testing::WithParamInterface<LeftBehindCase> {
  testsupport::FtpServerMode Mode() const override { return testsupport::FtpServerMode::kCut; }
  testsupport::FtpListing Listing() const override { return GetParam().listing; }
};

TEST_P(LeftBehindFiles, AHiddenOrUnreadableFileOfANewFolderSurvivesACutUpload) {
  const LeftBehindCase& c = GetParam();
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  const std::string next = NextCode(engine);
  ASSERT_FALSE(next.empty());
  fs::create_directories(Cabinet() / next);
  WriteAll(Cabinet() / next / c.name, "left behind");
  if (c.listed) WriteAll(Cabinet() / next / ".listing", c.listed);
  const fs::path tree = site_.local / "設定";
  fs::create_directories(tree);
  WriteAll(tree / c.name, std::string(200 * 1024, 's'));
  WriteAll(tree / "a.txt", "a");
  EXPECT_EQ(engine.Upload({{tree.string(), "設定", true}}, false, cabinet_, ""), Outcome::kFailed);
  // The service passes over a directory already there: the new folder gets one of its own,
  // and the left-behind file stays where it was.
  const std::string got = CodeOf(engine, "設定");
  ASSERT_EQ(got.size(), 9u);
  EXPECT_NE(got, next);
  ASSERT_EQ(ui.failures.size(), 2u);
  EXPECT_EQ(ui.failures[0].item, std::string("設定/") + c.name);
  EXPECT_EQ(ui.failures[1].kind, Failure::kFolderNotSent);
  EXPECT_EQ(ReadAll(Cabinet() / next / c.name), "left behind");
  EXPECT_EQ(ReadAll(Cabinet() / got / "a.txt"), "a");
  EXPECT_TRUE(UploadTemps(Cabinet()).empty());
}

using Dots = testsupport::FtpListing::DotFiles;
constexpr const char* kUnplaceable = "-rw-r--r-- 1 o g 11 Foo 94 08:00 big.bin\r\n";
const LeftBehindCase kLeftBehind[] = {
    {"DotFileHiddenFromListWithMlsd", {Dots::kHidden, true}, ".settings", nullptr},
    {"DotFileHiddenFromEveryList", {Dots::kHiddenAlways, false}, ".settings", nullptr},
    {"UnplaceableListLine", {Dots::kShown, false, true}, "big.bin", kUnplaceable},
    {"UnplaceableMlsdLine", {Dots::kShown, true, true}, "big.bin", kUnplaceable},
};
INSTANTIATE_TEST_SUITE_P(Servers, LeftBehindFiles, ::testing::ValuesIn(kLeftBehind),
                         [](const auto& info) { return std::string(info.param.label); });

// On a server that ignores case, "A.txt" and "a.txt" of one folder are one file: the second
// one sent, cut after 64 KB, leaves the first one as it was sent.
class CaseIgnoringCutServer : public Engine {
  testsupport::FtpServerMode Mode() const override { return testsupport::FtpServerMode::kCut; }
  testsupport::FtpListing Listing() const override {
    testsupport::FtpListing l;
    l.ignoreCase = true;
    return l;
  }
};

TEST_F(CaseIgnoringCutServer, ANameRepeatedInAnotherCaseNeverHarmsTheFirst) {
  const fs::path tree = site_.local / "大小";
  fs::create_directories(tree);
  WriteAll(tree / "A.txt", "");
  WriteAll(tree / "a.txt", "");
  // The folder is sent in its listing's order: the first name arrives whole, the second is cut.
  std::vector<filedrop::LocalEntry> order;
  ASSERT_TRUE(filedrop::ListLocal(tree.string(), order));
  ASSERT_EQ(order.size(), 2u);
  const std::string first = order[0].name, second = order[1].name;
  WriteAll(tree / first, "first");
  WriteAll(tree / second, std::string(200 * 1024, 's'));
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  EXPECT_EQ(engine.Upload({{tree.string(), "大小", true}}, false, cabinet_, ""), Outcome::kFailed);
  ASSERT_EQ(ui.failures.size(), 2u);
  EXPECT_EQ(ui.failures[0].item, "大小/" + second);
  const fs::path remote = Cabinet() / CodeOf(engine, "大小");
  EXPECT_EQ(ReadAll(remote / first), "first");
  EXPECT_TRUE(UploadTemps(Cabinet()).empty());
}

// The folder the pane shows was removed after it was listed: each command says so, with the
// server's reply, ends before any file is touched, and touches nothing anywhere else (the
// login folder holds files of the same names).
TEST_F(Engine, ACommandInAFolderThatCannotBeEnteredTouchesNothing) {
  const fs::path login = site_.share.parent_path();
  ScriptedUi ui;
  std::string code;
  {
    TransferEngine engine(SiteOf(), ui);
    code = engine.CreateFolder("", "消える");
  }
  ASSERT_FALSE(code.empty());
  const std::string shown = cabinet_ + "/" + code;
  for (const char* n : {"small.txt", "memo.txt"}) {
    WriteAll(login / n, "login");
    WriteAll(site_.local / n, "local");
  }
  fs::remove_all(Cabinet() / code);
  using Command = std::function<bool(TransferEngine&)>;  // true when it ended as it should
  const std::vector<std::pair<const char*, Command>> commands = {
      {"delete",
       [&](TransferEngine& e) {
         return e.Delete({{"small.txt", "", false}, {"000000001", "", true}}, shown, code) ==
                Outcome::kStopped;
       }},
      {"upload",
       [&](TransferEngine& e) {
         return e.Upload({{(site_.local / "memo.txt").string(), "memo.txt", false}}, false,
                         shown, code) == Outcome::kStopped;
       }},
      {"download",
       [&](TransferEngine& e) {
         return e.Download({{"small.txt", "small.txt", false}}, shown, site_.local.string()) ==
                Outcome::kStopped;
       }},
      {"rename",
       [&](TransferEngine& e) {
         int error = -1;
         return !e.RenameFile(shown, "small.txt", "big.txt", error) && error == 0;
       }},
  };
  for (const auto& [what, command] : commands) {
    SCOPED_TRACE(what);
    ui.failures.clear();
    TransferEngine engine(SiteOf(), ui);
    EXPECT_TRUE(command(engine));
    ASSERT_EQ(ui.failures.size(), 1u);
    EXPECT_EQ(ui.failures[0].kind, Failure::kFolderGone);
    EXPECT_EQ(ui.failures[0].item, "");
    EXPECT_EQ(ui.failures[0].error, inet::kErrExtended);
    EXPECT_EQ(ui.failures[0].reply.substr(0, 4), "550 ");
    for (const char* n : {"small.txt", "memo.txt"}) {
      EXPECT_EQ(ReadAll(login / n), "login") << n;
      EXPECT_EQ(ReadAll(site_.local / n), "local") << n;
    }
    EXPECT_FALSE(fs::exists(login / "big.txt"));
    EXPECT_FALSE(fs::exists(Cabinet() / code));
  }
}

// A folder of a download removed while the user answered a question about it: the command
// stops there, says which folder it was, and fetches nothing.
TEST_F(Engine, AFolderOfATreeThatCannotBeEnteredStopsTheCommand) {
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  const std::string top = engine.CreateFolder("", "上");
  ASSERT_FALSE(top.empty());
  WriteAll(Cabinet() / top / "a.txt", "a");
  fs::create_directories(site_.local / "上");
  ui.existsAnswers = {YesNoCancel::kYes};
  ui.onAsk = [&] { fs::remove_all(Cabinet() / top); };
  EXPECT_EQ(engine.Download({{top, "上", true}, {"b.txt", "b.txt", false}}, cabinet_,
                            site_.local.string()),
            Outcome::kStopped);
  ASSERT_EQ(ui.failures.size(), 1u);
  EXPECT_EQ(ui.failures[0].kind, Failure::kFolderGone);
  EXPECT_EQ(ui.failures[0].item, "上");
  EXPECT_TRUE(ui.failures[0].nested);
  EXPECT_TRUE(fs::is_empty(site_.local / "上"));
}

// The names in `dir` that are the tool's hidden interim names (of a copy or a download that
// did not end), and the snapshot of `dir` without them.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (filedrop::IsLocalTempName(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}
std::map<std::string, std::string> WithoutLeftovers(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : filedroptest::Snapshot(dir)) {
    if (!filedrop::IsLocalTempName(path.substr(0, path.find('/')))) out[path] = bytes;
  }
  return out;
}

// A server that counts its commands and fails or holds the one a plan names
// (tests/support/ftpserver.py --faults).
class PlannedServer : public Engine {
 protected:
  void SetUp() override {
    plan_ = fs::path(::testing::TempDir()) / ("filedrop-plan-" + std::to_string(::getpid()));
    fs::remove_all(plan_);
    fs::create_directories(plan_);
    site_.ftpFaults = plan_.string();
    Engine::SetUp();
  }
  void TearDown() override {
    site_.StopFtp();
    fs::remove_all(plan_);
  }
  // From now on the server counts afresh, and its step k gets `kind` ("none", "fail", "hold"),
  // once every connection of the commands before is gone.
  void Plan(const std::string& kind, int k) {
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      std::ifstream in(plan_ / "open");
      int open = -1;
      return !fs::exists(plan_ / "open") || (in >> open && open == 0);
    }));
    for (const char* f : {"log", "held", "release", "released"}) fs::remove(plan_ / f);
    std::ofstream(plan_ / "plan.tmp") << ++generation_ << " " << kind << " " << k << "\n";
    fs::rename(plan_ / "plan.tmp", plan_ / "plan");
  }
  // The commands the server received since the plan, in order.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    std::ifstream in(plan_ / "log");
    for (std::string n, command; in >> n >> command;) out.push_back(command);
    return out;
  }
  bool Held() const { return fs::exists(plan_ / "held"); }
  // Lets the held step go, and waits until the server is done with it.
  void Release() {
    std::ofstream(plan_ / "release") << "\n";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(plan_ / "released"); }));
  }

  fs::path plan_;
  int generation_ = 0;
};

// A folder downloaded from the server is built under a hidden interim name beside its target
// and takes its name only once every file in it arrived whole. Ended half way through a
// sub-folder's files (the folder, the sub-folder and files of both made already) by a transfer
// the server refuses, by a cancel while the server holds a reply, or by a kill of the process
// (kill -9: nothing of the tool runs after): nothing is under the folder's name, a failure or a
// cancel leaves no interim folder (a kill leaves only that hidden folder), and a second try
// fetches the whole folder without asking about one that is there. A new sub-folder of a folder
// the user lets the download into is built the same way.
TEST_F(PlannedServer, AFolderDownloadEndedHalfWayLeavesNothingUnderItsNameAndATryAgainWorks) {
  ScriptedUi setupUi;
  TransferEngine setup(SiteOf(), setupUi);
  const std::string top = setup.CreateFolder("", "報告");
  ASSERT_EQ(top.size(), 9u);
  const std::string sub = setup.CreateFolder(top, "下");
  ASSERT_EQ(sub.size(), 9u);
  WriteAll(Cabinet() / top / "a.txt", "a");
  WriteAll(Cabinet() / top / "b.txt", "b");
  WriteAll(Cabinet() / top / sub / "c.txt", "c");
  WriteAll(Cabinet() / top / sub / "d.txt", "d");
  const std::map<std::string, std::string> whole = {
      {"a.txt", "a"}, {"b.txt", "b"}, {"下", "<dir>"}, {"下/c.txt", "c"}, {"下/d.txt", "d"}};
  const fs::path dl = site_.local / "dl";
  const fs::path folder = dl / "報告";

  enum End { kFailed, kCancelled, kKilled };
  for (const bool into : {false, true}) {
    for (const End end : {kFailed, kCancelled, kKilled}) {
      SCOPED_TRACE(std::string(into ? "a new sub-folder of the user's folder" : "a new folder") +
                   (end == kFailed ? ": failed" : end == kCancelled ? ": cancelled" : ": killed"));
      // The user's folder, with a file the download replaces.
      const auto prepare = [&] {
        fs::remove_all(dl);
        fs::create_directories(dl);
        if (!into) return;
        fs::create_directories(folder);
        WriteAll(folder / "a.txt", "mine");
      };
      const auto answer = [&](ScriptedUi& ui) {
        if (into) ui.existsAnswers = {YesNoCancel::kYes};
      };
      // A whole run first, to find the step to end at: the sub-folder's second transfer.
      prepare();
      Plan("none", 0);
      int step = 0;
      {
        ScriptedUi ui;
        answer(ui);
        TransferEngine engine(SiteOf(), ui);
        size_t made = 0;
        engine.beforeLocalChange = [&](const std::string& change, const std::string& path) {
          if (change == "mkdir" && fs::path(path).filename() == "下") made = Log().size();
          return 0;
        };
        ASSERT_EQ(engine.Download({{top, "報告", true}}, cabinet_, dl.string()), Outcome::kDone);
        ASSERT_EQ(filedroptest::Snapshot(folder), whole);
        ASSERT_EQ(ui.asked.size(), into ? 1u : 0u);
        const std::vector<std::string> log = Log();
        for (size_t i = made, transfers = 0; i < log.size() && step == 0; ++i) {
          if (log[i] == "RETR" && ++transfers == 2) step = static_cast<int>(i) + 1;
        }
        ASSERT_GT(step, 0) << "the sub-folder's second transfer was not seen";
      }

      prepare();
      Plan(end == kFailed ? "fail" : "hold", step);
      if (end == kKilled) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ScriptedUi ui;
          answer(ui);
          TransferEngine engine(SiteOf(), ui);
          static_cast<void>(engine.Download({{top, "報告", true}}, cabinet_, dl.string()));
          ::_exit(0);
        }
        int status = 0;
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Held() || ::waitpid(pid, &status, WNOHANG) == pid; }));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        Release();
      } else {
        ScriptedUi ui;
        answer(ui);
        TransferEngine engine(SiteOf(), ui);
        Outcome outcome = Outcome::kDone;
        std::thread worker([&] { outcome = engine.Download({{top, "報告", true}}, cabinet_, dl.string()); });
        if (end == kCancelled) {
          EXPECT_TRUE(testsupport::WaitUntil([&] { return Held(); }));
          engine.Cancel();
          Release();
        }
        worker.join();
        if (end == kCancelled) {
          EXPECT_EQ(outcome, Outcome::kCancelled);
        } else {
          // The refused file is named where the user will find it.
          EXPECT_EQ(outcome, Outcome::kFailed);
          ASSERT_FALSE(ui.failures.empty());
          EXPECT_EQ(ui.failures[0].kind, Failure::kItem);
          EXPECT_EQ(ui.failures[0].item.rfind("報告/下/", 0), 0u) << ui.failures[0].item;
        }
      }
      // Nothing of the download under a real name: the folder, or the sub-folder in the user's
      // folder (whose own files arrived whole as they came).
      const fs::path parent = into ? folder : dl;
      const std::vector<std::string> left = Leftovers(parent);
      if (end == kKilled) {
        EXPECT_EQ(left.size(), 1u);
        for (const std::string& name : left) {
          EXPECT_FALSE(filedroptest::Snapshot(parent / name).empty()) << "caught before anything was made";
        }
      } else {
        EXPECT_TRUE(left.empty()) << left[0];
      }
      for (const auto& [path, bytes] : WithoutLeftovers(parent)) {
        EXPECT_TRUE(into && (path == "a.txt" || path == "b.txt") &&
                    (bytes == whole.at(path) || (path == "a.txt" && bytes == "mine")))
            << path << " is there: " << bytes;
      }

      // A second try: the whole folder, beside what a kill left (the tool never removes such
      // a name: it might be a user's).
      Plan("none", 0);
      ScriptedUi ui;
      answer(ui);
      TransferEngine engine(SiteOf(), ui);
      EXPECT_EQ(engine.Download({{top, "報告", true}}, cabinet_, dl.string()), Outcome::kDone);
      EXPECT_TRUE(ui.failures.empty());
      EXPECT_EQ(ui.asked.size(), into ? 1u : 0u);
      EXPECT_EQ(WithoutLeftovers(folder), whole);
      EXPECT_EQ(Leftovers(parent), left);
    }
  }
}

// What another program may put at a name while we build something there: each must survive
// untouched, and our copy must not be mixed into it.
struct NameTaker {
  const char* label;
  std::function<void(const fs::path&)> take;
};
const NameTaker kNameTakers[] = {
    {"empty folder", [](const fs::path& p) { fs::create_directory(p); }},
    {"folder", [](const fs::path& p) {
       fs::create_directory(p);
       WriteAll(p / "a.txt", "theirs");
     }},
    {"file", [](const fs::path& p) { WriteAll(p, "theirs"); }},
    {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
};

// An entry that takes a downloaded folder's name while the folder is fetched (a folder, empty or
// not, a file, a link that leads nowhere) is never replaced nor mixed with the download: the
// folder is told as existing, and what was fetched goes with its interim folder.
TEST_F(Engine, AFolderNameTakenWhileTheFolderWasDownloadedIsNotReplaced) {
  ScriptedUi setupUi;
  TransferEngine setup(SiteOf(), setupUi);
  const std::string top = setup.CreateFolder("", "報告");
  ASSERT_EQ(top.size(), 9u);
  const std::string sub = setup.CreateFolder(top, "下");
  ASSERT_EQ(sub.size(), 9u);
  WriteAll(Cabinet() / top / "a.txt", "server a");
  WriteAll(Cabinet() / top / sub / "c.txt", "c");
  const fs::path dl = site_.local / "dl";
  const fs::path theirs = site_.work / "theirs";
  for (const NameTaker& taker : kNameTakers) {
    SCOPED_TRACE(taker.label);
    fs::remove_all(dl);
    fs::create_directories(dl);
    // Made by the other program alone, for comparison.
    fs::remove_all(theirs);
    fs::create_directories(theirs);
    taker.take(theirs / "報告");
    const auto expected = filedroptest::Snapshot(theirs);
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    bool taken = false;
    engine.beforeLocalChange = [&](const std::string& change, const std::string& path) {
      if (change == "place" && path == (dl / "報告").string()) {
        taker.take(path);
        taken = true;
      }
      return 0;
    };
    EXPECT_EQ(engine.Download({{top, "報告", true}}, cabinet_, dl.string()), Outcome::kFailed);
    EXPECT_TRUE(taken) << "the folder was never placed";
    ASSERT_EQ(ui.failures.size(), 1u);
    EXPECT_EQ(ui.failures[0].kind, Failure::kItem);
    EXPECT_EQ(ui.failures[0].item, "報告");
    EXPECT_EQ(ui.failures[0].error, inet::kErrFileExists);
    EXPECT_EQ(filedroptest::Snapshot(dl), expected);
  }
}

// A dropped copy or move cancelled at every local change in turn, within one file system and
// from a tmpfs to the disk: every item stays whole in one place at least (a move's item in its
// new place once its rename is done or its copy is complete), and the command says it was
// cancelled.
TEST_F(Engine, ACancelAtAnyStepOfADroppedCopyOrMoveLeavesEveryItemWhole) {
  std::string why;
  const fs::path other = filedroptest::OtherFileSystem(site_.work, "filedrop-move", why);
  std::vector<std::pair<std::string, fs::path>> sources = {{"one file system", site_.work / "src"}};
  if (other.empty()) {
    std::cout << "[ SKIPPED  ] across two file systems: " << why << "\n";
  } else {
    sources.push_back({"across two file systems", other});
  }
  const fs::path dest = site_.local / "dest";
  const auto fill = [&](const fs::path& src) {
    fs::remove_all(src);
    fs::remove_all(dest);
    fs::create_directories(src / "box" / "sub");
    fs::create_directories(dest);
    WriteAll(src / "a.txt", "a");
    WriteAll(src / "box" / "b.txt", "b");
    WriteAll(src / "box" / "sub" / "c.txt", "c");
  };
  for (const auto& [where, src] : sources) {
    for (const int effect : {1, 2}) {
      SCOPED_TRACE(where + (effect == 1 ? ": copy" : ": move"));
      fill(src);
      const std::map<std::string, std::string> a = filedroptest::Snapshot(src / "box");
      int steps = 0;
      {
        ScriptedUi ui;
        TransferEngine engine(SiteOf(), ui);
        engine.beforeLocalChange = [&](const std::string&, const std::string&) {
          ++steps;
          return 0;
        };
        ASSERT_EQ(engine.CopyIn({(src / "a.txt").string(), (src / "box").string()},
                                dest.string(), effect),
                  Outcome::kDone);
      }
      ASSERT_GE(steps, 2);
      for (int k = 1; k <= steps; ++k) {
        SCOPED_TRACE("cancel at step " + std::to_string(k));
        fill(src);
        ScriptedUi ui;
        TransferEngine engine(SiteOf(), ui);
        int step = 0;
        engine.beforeLocalChange = [&](const std::string&, const std::string&) {
          if (++step == k) engine.Cancel();
          return 0;
        };
        EXPECT_EQ(engine.CopyIn({(src / "a.txt").string(), (src / "box").string()},
                                dest.string(), effect),
                  Outcome::kCancelled);
        EXPECT_TRUE(ui.failures.empty());
        const bool fileHere = ReadAll(src / "a.txt") == "a", fileThere = ReadAll(dest / "a.txt") == "a";
        EXPECT_TRUE(fileHere || fileThere);
        EXPECT_TRUE(fileThere || !fs::exists(dest / "a.txt"));  // never half of it
        const auto boxHere = filedroptest::Snapshot(src / "box"),
                   boxThere = filedroptest::Snapshot(dest / "box");
        EXPECT_TRUE(boxHere == a || boxThere == a);
        EXPECT_TRUE(boxThere == a || boxThere.empty());
        if (effect == 1) {
          EXPECT_TRUE(fileHere);
          EXPECT_EQ(boxHere, a);
        }
      }
    }
  }
  if (!other.empty()) fs::remove_all(other);
}

// What another program saves into a folder while a drop copies it is never removed: a copy
// cancelled half way takes away only what it made (a folder only when empty; the folders kept
// for such a file stay under the copy's hidden interim name, which is named, and nothing comes
// under the real name), and a move across file systems removes from its source only what it
// copied, and says the move did not complete.
TEST_F(Engine, ADroppedCopyOrMoveRemovesOnlyWhatItCopied) {
  std::string why;
  const fs::path other = filedroptest::OtherFileSystem(site_.work, "filedrop-keep", why);
  struct Case {
    const char* label;
    int effect;
    bool across;
    const char* at;     // the change the other program's file comes before
    const char* saved;  // where it is saved, below the source or the target folder
    bool inTarget;
    Outcome outcome;
  };
  for (const Case& c : {Case{"cancelled copy", 1, false, "c.txt", "box/sub/note.txt", true, Outcome::kCancelled},
                        Case{"failed copy", 1, false, "c.txt", "box/sub/note.txt", true, Outcome::kFailed},
                        Case{"cancelled move across", 2, true, "c.txt", "box/sub/note.txt", true,
                             Outcome::kCancelled},
                        Case{"move across", 2, true, "remove", "box/sub/new.txt", false, Outcome::kFailed}}) {
    SCOPED_TRACE(c.label);
    if (c.across && other.empty()) {
      std::cout << "[ SKIPPED  ] " << c.label << ": " << why << "\n";
      continue;
    }
    const fs::path src = c.across ? other : site_.work / "src", dest = site_.local / "dest";
    fs::remove_all(src);
    fs::remove_all(dest);
    fs::create_directories(src / "box" / "sub");
    fs::create_directories(dest);
    WriteAll(src / "box" / "b.txt", "b");
    WriteAll(src / "box" / "sub" / "c.txt", "c");
    const std::map<std::string, std::string> whole = filedroptest::Snapshot(src / "box");
    // In the target, beside the file the copy is making, in the folder it builds.
    fs::path saved = c.inTarget ? fs::path() : src / c.saved;
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    engine.beforeLocalChange = [&](const std::string& change, const std::string& path) {
      if (change != c.at && fs::path(path).filename() != c.at) return 0;
      if (c.inTarget) saved = fs::path(path).parent_path() / fs::path(c.saved).filename();
      WriteAll(saved, "theirs");
      if (c.inTarget) {
        // The copy ends at this file: cancelled there, or the disk is full.
        if (c.outcome == Outcome::kCancelled) engine.Cancel();
        return c.outcome == Outcome::kCancelled ? ECANCELED : ENOSPC;
      }
      return 0;
    };
    EXPECT_EQ(engine.CopyIn({(src / "box").string()}, dest.string(), c.effect), c.outcome);
    EXPECT_EQ(ReadAll(saved), "theirs");
    std::vector<std::pair<Failure::Kind, std::string>> told;
    for (const Failure& f : ui.failures) told.push_back({f.kind, f.item});
    std::vector<std::pair<Failure::Kind, std::string>> expected;
    if (c.inTarget) {
      // The copy's own files went; the folders holding the saved file stayed for it, under the
      // hidden interim name, which is named. Nothing took the name "box".
      EXPECT_EQ(filedroptest::Snapshot(src / "box"), whole);
      const fs::path interim = saved.parent_path().parent_path();
      ASSERT_EQ(interim.parent_path(), dest);
      const std::string name = interim.filename().string();
      EXPECT_TRUE(filedrop::IsLocalTempName(name)) << name;
      EXPECT_EQ(filedroptest::Snapshot(dest),
                (std::map<std::string, std::string>{
                    {name, "<dir>"}, {name + "/sub", "<dir>"}, {name + "/sub/note.txt", "theirs"}}));
      expected.push_back({Failure::kKeptChanged, interim.string()});
    } else {
      EXPECT_EQ(filedroptest::Snapshot(dest / "box"), whole);
      EXPECT_EQ(filedroptest::Snapshot(src / "box"),
                (std::map<std::string, std::string>{{"sub", "<dir>"}, {"sub/new.txt", "theirs"}}));
    }
    if (c.outcome == Outcome::kFailed) expected.push_back({Failure::kItem, "box"});
    EXPECT_EQ(told, expected);
  }
  if (!other.empty()) fs::remove_all(other);
}

// A local file saved again after a drop copied it is no longer what was copied: a move across
// file systems keeps that source file (also one rewritten in place with as many bytes and its
// old modification time put back, as tools that keep a file's date do), and a failed copy's
// clean-up keeps a file saved over one it wrote. Each kept file is told by its path, and the
// command as not complete.
TEST_F(Engine, ADroppedMoveOrCleanUpKeepsAFileSavedAfterItWasCopied) {
  std::string why;
  const fs::path other = filedroptest::OtherFileSystem(site_.work, "filedrop-saved", why);
  enum How { kWritten, kReplaced, kSameSizeTimeKept };
  struct Case {
    const char* label;
    int effect;
    const char* dropped;
    const char* at;     // the change the save comes right before ("remove", or a file's copy)
    const char* saved;  // below the source (a move) or the target (a copy)
    How how;            // written over in place, or saved as a new file renamed over it (of the
                        // same size), or rewritten in place with as many bytes and its times kept
    std::string savedBytes;
  };
  for (const Case& c :
       {Case{"moved file saved again", 2, "a.txt", "remove", "a.txt", kWritten, "saved again"},
        Case{"moved folder's file replaced", 2, "box", "remove", "box/sub/c.txt", kReplaced, "C"},
        Case{"moved file rewritten with its time kept", 2, "a.txt", "remove", "a.txt",
             kSameSizeTimeKept, "A"},
        Case{"moved folder's file replaced after its check", 2, "box", "unlink", "box/sub/c.txt",
             kReplaced, "C"},
        Case{"failed copy's file saved over", 1, "box", "c.txt", "box/b.txt", kWritten,
             "saved again"}}) {
    SCOPED_TRACE(c.label);
    const bool move = c.effect == 2;
    if (move && other.empty()) {
      std::cout << "[ SKIPPED  ] " << c.label << ": " << why << "\n";
      continue;
    }
    const fs::path src = move ? other : site_.work / "src", dest = site_.local / "dest";
    fs::remove_all(src);
    fs::remove_all(dest);
    fs::create_directories(src / "box" / "sub");
    fs::create_directories(dest);
    WriteAll(src / "a.txt", "a");
    WriteAll(src / "box" / "b.txt", "b");
    WriteAll(src / "box" / "sub" / "c.txt", "c");
    const auto whole = filedroptest::Snapshot(src);
    // A copy's file is saved over in the folder the copy builds, under its interim name.
    fs::path saved = move ? src / c.saved : fs::path();
    const std::string& savedBytes = c.savedBytes;
    struct stat first {};
    if (c.how == kSameSizeTimeKept) {
      ASSERT_EQ(::lstat(saved.c_str(), &first), 0);
      // The file system's clock moves on in steps: the rewrite must come in a later step than
      // the file's first write, as it would outside a test.
      const fs::path probe = src / "probe";
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        WriteAll(probe, "");
        struct stat p {};
        return ::lstat(probe.c_str(), &p) == 0 &&
               (p.st_ctim.tv_sec != first.st_ctim.tv_sec || p.st_ctim.tv_nsec != first.st_ctim.tv_nsec);
      }));
      fs::remove(probe);
    }
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    engine.beforeLocalChange = [&](const std::string& change, const std::string& path) {
      if (change != c.at && (change != "copy" || fs::path(path).filename() != c.at)) return 0;
      // Between the file's last check and its removal.
      if (change == "unlink" && path != saved.string()) return 0;
      if (!move) {
        const fs::path interim = dest / *fs::path(path).lexically_relative(dest).begin();
        saved = interim / fs::path(c.saved).lexically_relative(c.dropped);
      }
      if (c.how == kReplaced) {
        WriteAll(saved.string() + ".new", savedBytes);
        fs::rename(saved.string() + ".new", saved);
      } else if (c.how == kSameSizeTimeKept) {
        const int fd = ::open(saved.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, savedBytes.data(), savedBytes.size(), 0),
                  static_cast<ssize_t>(savedBytes.size()));
        const struct timespec times[2] = {first.st_atim, first.st_mtim};
        EXPECT_EQ(::futimens(fd, times), 0);
        ::close(fd);
      } else {
        WriteAll(saved, savedBytes);
      }
      return move ? 0 : ENOSPC;  // the copy ends at the next file: the disk is full
    };
    EXPECT_EQ(engine.CopyIn({(src / c.dropped).string()}, dest.string(), c.effect), Outcome::kFailed);
    EXPECT_EQ(ReadAll(saved), savedBytes);
    std::vector<std::string> kept;
    for (const Failure& f : ui.failures) {
      if (f.kind == Failure::kKeptChanged) kept.push_back(f.item);
    }
    EXPECT_EQ(kept, std::vector<std::string>{saved.string()});
    if (move) {
      // The copy is whole in its new place; of the source, only the saved file stayed.
      auto there = filedroptest::Snapshot(dest), left = filedroptest::Snapshot(src);
      for (const auto& [p, bytes] : whole) {
        if (p == c.dropped || p.rfind(std::string(c.dropped) + "/", 0) == 0) {
          EXPECT_EQ(there[p], bytes) << p;
        }
      }
      EXPECT_EQ(left[c.saved], savedBytes);
      for (const auto& [p, bytes] : left) {
        EXPECT_FALSE(filedrop::IsLocalTempName(fs::path(p).filename().string())) << p;
      }
      for (const auto& [p, bytes] : whole) {
        if (p != c.saved && bytes != "<dir>" && p.rfind(std::string(c.dropped), 0) == 0) {
          EXPECT_EQ(left.count(p), 0u) << p;
        }
      }
    } else {
      // The copy's own files went; the saved one stays in the hidden interim folder, and
      // nothing took the real name. The source is as it was.
      EXPECT_EQ(filedroptest::Snapshot(src), whole);
      const std::string name = saved.parent_path().filename().string();
      EXPECT_TRUE(filedrop::IsLocalTempName(name)) << name;
      EXPECT_EQ(filedroptest::Snapshot(dest),
                (std::map<std::string, std::string>{{name, "<dir>"}, {name + "/b.txt", savedBytes}}));
    }
  }
  if (!other.empty()) fs::remove_all(other);
}

// Only regular files and folders are sent: a named pipe dropped on the server pane, or one
// inside a dropped folder, is skipped and told, and never holds up the command (its read would
// wait for a writer that never comes, out of reach of a cancel). A link inside a folder is
// sent only when it leads to a file of that folder; one to a folder, one out of the folder and
// one that leads nowhere are not followed, and are told as the pipe is.
TEST_F(Engine, ANamedPipeOrALinkNotFollowedIsSkippedAndTold) {
  const fs::path drop = site_.work / "pipes";
  fs::remove_all(drop);
  fs::create_directories(drop / "box" / "sub");
  WriteAll(drop / "f.txt", "f");
  WriteAll(drop / "box" / "g.txt", "g");
  ASSERT_EQ(::mkfifo((drop / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((drop / "box" / "inner").c_str(), 0600), 0);
  fs::create_symlink("g.txt", drop / "box" / "same");
  fs::create_directory_symlink("sub", drop / "box" / "linkdir");
  fs::create_symlink("nowhere", drop / "box" / "dangling");
  fs::create_symlink("../f.txt", drop / "box" / "outside");
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  std::atomic<bool> ended{false};
  Outcome outcome = Outcome::kDone;
  std::thread work([&] {
    outcome = engine.Upload({{(drop / "pipe").string(), "pipe", false},
                             {(drop / "f.txt").string(), "f.txt", false},
                             {(drop / "box").string(), "box", true}},
                            true, cabinet_, "");
    ended = true;
  });
  const bool quick = testsupport::WaitUntil([&] { return ended.load(); }, testsupport::kQuickStepLimit);
  // Held in a pipe's open: a writer that comes and goes lets it on, so that the test ends.
  while (!ended) {
    for (const char* p : {"pipe", "box/inner"}) {
      const int fd = ::open((drop / p).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    static_cast<void>(testsupport::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(1)));
  }
  work.join();
  ASSERT_TRUE(quick) << "a named pipe held the upload";
  EXPECT_EQ(outcome, Outcome::kFailed);
  std::set<std::pair<std::string, bool>> skipped;
  for (const Failure& f : ui.failures) {
    EXPECT_EQ(f.kind, Failure::kNotSent) << f.item;
    skipped.insert({f.item, f.nested});
  }
  EXPECT_EQ(skipped, (std::set<std::pair<std::string, bool>>{{"pipe", false},
                                                               {"box/inner", true},
                                                               {"box/linkdir", true},
                                                               {"box/dangling", true},
                                                               {"box/outside", true}}));
  EXPECT_EQ(ReadAll(Cabinet() / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(Cabinet() / "pipe"));
  const std::string box = CodeOf(engine, "box");
  ASSERT_FALSE(box.empty());
  const std::string sub = CodeOf(engine, "sub", box);
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(filedroptest::Snapshot(Cabinet() / box),
            (std::map<std::string, std::string>{{"g.txt", "g"}, {"same", "g"}, {sub, "<dir>"}}));
}

// Makes this process's renames that ask not to replace a taken name fail with EINVAL, as on a
// file system that has no such rename; a plain rename still goes. False where the system
// offers no call filter.
bool RefuseNoReplaceRenames() {
#if defined(__NR_renameat2)
  constexpr uint32_t kFlagsLow =
      offsetof(struct seccomp_data, args[4]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// Drops into a local folder with no server at all: a copy, and a move from another file
// system (which copies, then removes the source), each of one file.
class LocalDrop : public ::testing::Test {
 protected:
  struct Way {
    const char* label;
    int effect;
    bool across;
  };
  static constexpr Way kWays[] = {{"copy", 1, false}, {"move across file systems", 2, true}};

  void SetUp() override {
    base_ = fs::path(::testing::TempDir()) / ("filedrop-drop-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    other_ = filedroptest::OtherFileSystem(base_, "filedrop-drop", why_);
  }
  void TearDown() override {
    fs::remove_all(base_);
    if (!other_.empty()) fs::remove_all(other_);
  }
  // The source folder for `way` (empty: skipped, and said why), with a fresh, empty target.
  fs::path Prepare(const Way& way) {
    if (way.across && other_.empty()) {
      std::cout << "[ SKIPPED  ] " << way.label << ": " << why_ << "\n";
      return {};
    }
    const fs::path src = way.across ? other_ / "src" : base_ / "src";
    fs::remove_all(src);
    fs::remove_all(Dest());
    fs::create_directories(src);
    fs::create_directories(Dest());
    return src;
  }
  fs::path Dest() const { return base_ / "dest"; }
  // The target folder's entries, by name.
  std::vector<std::string> DestNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dest())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_, other_;
  std::string why_;
};

// A copy whose process dies half way through the file (here at the file size limit, which ends
// it as a kill -9 does: nothing of the tool runs after) leaves no cut file under the real name,
// only a hidden temporary one in the form the tool's leftovers have. The name stays free: a
// second try is neither refused nor takes the leftover for the file, and the source is whole.
TEST_F(LocalDrop, ACopyThatDiesHalfWayLeavesNoCutFileUnderTheRealName) {
  constexpr rlim_t kCut = 1 << 20;
  std::string bytes(4 * kCut, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i * 7919 % 26);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    const fs::path src = Prepare(way);
    if (src.empty()) continue;
    WriteAll(src / "report.dat", bytes);
    ScriptedUi ui;
    TransferEngine engine(filedrop::TransferSite{}, ui);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      const struct rlimit noCore {0, 0}, cut {kCut, kCut};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::setrlimit(RLIMIT_FSIZE, &cut);
      static_cast<void>(engine.CopyIn({(src / "report.dat").string()}, Dest().string(), way.effect));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    EXPECT_TRUE(ReadAll(src / "report.dat") == bytes) << "the source changed";
    const std::vector<std::string> left = DestNames();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(filedrop::IsLocalTempName(left[0])) << left[0];
    EXPECT_EQ(fs::file_size(Dest() / left[0]), kCut);

    EXPECT_EQ(engine.CopyIn({(src / "report.dat").string()}, Dest().string(), way.effect),
              Outcome::kDone);
    EXPECT_TRUE(ui.failures.empty());
    EXPECT_TRUE(ReadAll(Dest() / "report.dat") == bytes) << "the copy is not whole";
    EXPECT_EQ(fs::exists(src / "report.dat"), way.effect == 1);
    EXPECT_EQ(DestNames(), (std::vector<std::string>{left[0], "report.dat"}));
  }
}

// A name another program takes while the copy is under way is never replaced: the copy goes
// (its temporary file with it), the item is told as existing, and a move keeps its source.
TEST_F(LocalDrop, ANameTakenWhileACopyWasUnderWayIsNotReplaced) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    const fs::path src = Prepare(way);
    if (src.empty()) continue;
    WriteAll(src / "f.txt", "mine");
    ScriptedUi ui;
    TransferEngine engine(filedrop::TransferSite{}, ui);
    engine.beforeLocalChange = [&](const std::string& change, const std::string& path) {
      if (change == "place") WriteAll(path, "theirs");
      return 0;
    };
    EXPECT_EQ(engine.CopyIn({(src / "f.txt").string()}, Dest().string(), way.effect),
              Outcome::kFailed);
    ASSERT_EQ(ui.failures.size(), 1u);
    EXPECT_EQ(ui.failures[0].kind, Failure::kItem);
    EXPECT_EQ(ui.failures[0].item, "f.txt");
    EXPECT_EQ(ui.failures[0].error, inet::kErrFileExists);
    EXPECT_EQ(DestNames(), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(ReadAll(Dest() / "f.txt"), "theirs");
    EXPECT_EQ(ReadAll(src / "f.txt"), "mine");
  }
}

// A dropped folder is built under a hidden interim name and takes its real name only once
// whole. A copy that fails at a file half way and cannot clean up (its removal refused), or
// that is killed there (kill -9: nothing of the tool runs after), leaves nothing under the
// folder's name, only a hidden leftover in the form of the tool's leftovers; one that fails and
// cleans up leaves nothing at all. A second try is then not refused as existing, and copies the
// whole folder; the source is whole until then, and a move removes it only after that.
TEST_F(LocalDrop, AFolderCopyThatEndsHalfWayLeavesNothingUnderItsNameAndATryAgainWorks) {
  enum End { kFailed, kFailedNoCleanUp, kKilled };
  for (const Way& way : kWays) {
    for (const End end : {kFailed, kFailedNoCleanUp, kKilled}) {
      SCOPED_TRACE(std::string(way.label) + (end == kFailed ? ": failed" : end == kKilled ? ": killed"
                                                                          : ": failed, no clean-up"));
      const fs::path src = Prepare(way);
      if (src.empty()) continue;
      fs::create_directories(src / "box" / "sub" / "deep");
      WriteAll(src / "box" / "a.txt", "a");
      WriteAll(src / "box" / "sub" / "b.txt", "b");
      WriteAll(src / "box" / "sub" / "deep" / "c.txt", "c");
      WriteAll(src / "box" / "z.txt", "z");
      const auto whole = filedroptest::Snapshot(src / "box");
      // Ends at b.txt, with files and folders of the copy already made before it.
      const auto endAtB = [&](TransferEngine& engine) {
        engine.beforeLocalChange = [end](const std::string& change, const std::string& path) {
          if (change == "remove" && end == kFailedNoCleanUp) return EACCES;
          if (change != "copy" || fs::path(path).filename() != "b.txt") return 0;
          if (end == kKilled) ::kill(::getpid(), SIGKILL);
          return EIO;
        };
      };
      int made = 0;
      if (end == kKilled) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ScriptedUi ui;
          TransferEngine engine(filedrop::TransferSite{}, ui);
          endAtB(engine);
          static_cast<void>(engine.CopyIn({(src / "box").string()}, Dest().string(), way.effect));
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      } else {
        ScriptedUi ui;
        TransferEngine engine(filedrop::TransferSite{}, ui);
        endAtB(engine);
        EXPECT_EQ(engine.CopyIn({(src / "box").string()}, Dest().string(), way.effect),
                  Outcome::kFailed);
        ASSERT_FALSE(ui.failures.empty());
        EXPECT_EQ(ui.failures.back().item, "box");
      }
      EXPECT_EQ(filedroptest::Snapshot(src / "box"), whole) << "the source changed";
      const std::vector<std::string> left = DestNames();
      if (end == kFailed) {
        EXPECT_TRUE(left.empty());
      } else {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(filedrop::IsLocalTempName(left[0])) << left[0];
        // It was caught half way: some of the folder was made.
        made = static_cast<int>(filedroptest::Snapshot(Dest() / left[0]).size());
        EXPECT_GT(made, 0);
      }

      ScriptedUi ui;
      TransferEngine engine(filedrop::TransferSite{}, ui);
      EXPECT_EQ(engine.CopyIn({(src / "box").string()}, Dest().string(), way.effect), Outcome::kDone);
      EXPECT_TRUE(ui.failures.empty());
      EXPECT_EQ(filedroptest::Snapshot(Dest() / "box"), whole);
      EXPECT_EQ(fs::exists(src / "box"), way.effect == 1);
      std::vector<std::string> now = left;
      now.push_back("box");
      std::sort(now.begin(), now.end());
      EXPECT_EQ(DestNames(), now);
    }
  }
}

// An entry that takes a dropped folder's name while the folder is copied (a folder, empty or
// not, a file, a link that leads nowhere) is never replaced nor mixed with the copy: the copy
// goes, the item is told as existing, and a move keeps its source.
TEST_F(LocalDrop, AFolderNameTakenWhileTheFolderWasCopiedIsNotReplaced) {
  for (const Way& way : kWays) {
    for (const NameTaker& taker : kNameTakers) {
      SCOPED_TRACE(std::string(way.label) + ": " + taker.label);
      const fs::path src = Prepare(way);
      if (src.empty()) continue;
      fs::create_directories(src / "box" / "sub");
      WriteAll(src / "box" / "a.txt", "mine");
      WriteAll(src / "box" / "sub" / "b.txt", "b");
      const auto whole = filedroptest::Snapshot(src / "box");
      const fs::path target = Dest() / "box";
      ScriptedUi ui;
      TransferEngine engine(filedrop::TransferSite{}, ui);
      bool taken = false;
      engine.beforeLocalChange = [&](const std::string& change, const std::string& path) {
        if (change == "place" && path == target.string()) {
          taker.take(target);
          taken = true;
        }
        return 0;
      };
      // Made by the other program alone, for comparison.
      const fs::path theirs = base_ / "theirs";
      fs::remove_all(theirs);
      fs::create_directories(theirs);
      taker.take(theirs / "box");
      const auto expected = filedroptest::Snapshot(theirs);
      EXPECT_EQ(engine.CopyIn({(src / "box").string()}, Dest().string(), way.effect),
                Outcome::kFailed);
      EXPECT_TRUE(taken) << "the folder was never placed";
      ASSERT_EQ(ui.failures.size(), 1u);
      EXPECT_EQ(ui.failures[0].kind, Failure::kItem);
      EXPECT_EQ(ui.failures[0].item, "box");
      EXPECT_EQ(ui.failures[0].error, inet::kErrFileExists);
      EXPECT_EQ(DestNames(), std::vector<std::string>{"box"});
      EXPECT_EQ(filedroptest::Snapshot(Dest()), expected);
      EXPECT_EQ(filedroptest::Snapshot(src / "box"), whole);
    }
  }
}

// Links inside a dropped folder are copied as links, under their own names, into the folder's
// copy: one that leads out of the folder (to a name that is free in the target folder, from the
// top and from deeper down), one by an absolute path, one to a file and one to a folder inside
// it. Nothing is written beside the copy, and a move removes the source only once it is whole.
TEST_F(LocalDrop, LinksInADroppedFolderAreCopiedAsLinksUnderTheirOwnNames) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    const fs::path src = Prepare(way);
    if (src.empty()) continue;
    WriteAll(src / "victim.txt", "v");
    const fs::path box = src / "box";
    fs::create_directories(box / "sub");
    WriteAll(box / "a.txt", "a");
    fs::create_symlink("../victim.txt", box / "out");
    fs::create_symlink("../../victim.txt", box / "sub" / "up");
    fs::create_symlink(src / "victim.txt", box / "abs");
    fs::create_symlink("a.txt", box / "in");
    fs::create_directory_symlink("sub", box / "insub");
    const auto whole = filedroptest::Snapshot(box);
    ASSERT_EQ(whole.size(), 7u);
    const auto beside = filedroptest::Snapshot(base_);
    ScriptedUi ui;
    TransferEngine engine(filedrop::TransferSite{}, ui);
    EXPECT_EQ(engine.CopyIn({box.string()}, Dest().string(), way.effect), Outcome::kDone);
    EXPECT_TRUE(ui.failures.empty());
    EXPECT_EQ(DestNames(), std::vector<std::string>{"box"});
    EXPECT_EQ(filedroptest::Snapshot(Dest() / "box"), whole);
    EXPECT_EQ(fs::exists(box), way.effect == 1);
    EXPECT_EQ(ReadAll(src / "victim.txt"), "v");
    auto now = filedroptest::Snapshot(base_);
    std::erase_if(now, [](const auto& e) { return e.first == "dest/box" || e.first.rfind("dest/box/", 0) == 0; });
    EXPECT_EQ(now, beside) << "something was written beside the copy";
    if (way.across) {
      EXPECT_EQ(filedroptest::Snapshot(src), (std::map<std::string, std::string>{{"victim.txt", "v"}}));
    }
  }
}

// On a file system without a rename that refuses a taken name (some network shares; here its
// flag is refused with EINVAL, as such a file system answers, for the process that drops), a
// move within it goes as a copy and a removal, and a copied folder still takes its name: file
// and folder, copied and moved, each whole under its name and a moved source gone.
TEST_F(LocalDrop, ADropOnAFileSystemWithoutANoReplaceRenameStillCompletes) {
  const fs::path src = Prepare(kWays[0]);
  for (const int effect : {1, 2}) {
    SCOPED_TRACE(effect == 1 ? "copy" : "move");
    fs::remove_all(src);
    fs::remove_all(Dest());
    fs::create_directories(src / "box" / "sub");
    fs::create_directories(Dest());
    WriteAll(src / "f.txt", "f");
    WriteAll(src / "box" / "a.txt", "a");
    WriteAll(src / "box" / "sub" / "b.txt", "b");
    const auto whole = filedroptest::Snapshot(src);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!RefuseNoReplaceRenames()) ::_exit(100);
      // The refusal is in place: this process's own no-replace rename fails as the drop's will.
      if (::renameat2(AT_FDCWD, (src / "f.txt").c_str(), AT_FDCWD, (src / "g.txt").c_str(),
                      RENAME_NOREPLACE) == 0 || errno != EINVAL) {
        ::_exit(101);
      }
      ScriptedUi ui;
      TransferEngine engine(filedrop::TransferSite{}, ui);
      const Outcome outcome =
          engine.CopyIn({(src / "f.txt").string(), (src / "box").string()}, Dest().string(), effect);
      ::_exit(static_cast<int>(outcome) + 10 * static_cast<int>(ui.failures.size()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_NE(WEXITSTATUS(status), 100) << "no system call filter here";
    ASSERT_NE(WEXITSTATUS(status), 101) << "the filter did not refuse the flag";
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(Outcome::kDone)) << "outcome + 10 x failures";
    EXPECT_EQ(filedroptest::Snapshot(Dest()), whole);
    EXPECT_EQ(fs::exists(src / "f.txt"), effect == 1);
    EXPECT_EQ(fs::exists(src / "box"), effect == 1);
  }
}

// A drop the local folder cannot take is told as a failed item and changes nothing: a name the
// folder holds (copy and move alike), and a folder dropped into itself or one of its own
// folders, also where the pane reached it by a link (refused as a move into itself is, where a
// copy would copy its own copy without end).
TEST_F(Engine, ADropTheLocalFolderCannotTakeIsToldAndChangesNothing) {
  const fs::path base = site_.work / "drops", x = base / "X";
  fs::remove_all(base);
  fs::create_directories(x / "sub");
  WriteAll(x / "f.txt", "f");
  fs::create_directories(base / "in");
  WriteAll(base / "in" / "f.txt", "other");
  fs::create_directory_symlink(x / "sub", base / "link");
  struct Case {
    const char* label;
    fs::path dropped, into;
    int error;
  };
  for (const Case& c : {Case{"existing name", x / "f.txt", base / "in", inet::kErrFileExists},
                        Case{"own sub-folder", x, x / "sub", inet::kErrAccessDenied},
                        Case{"itself", x, x, inet::kErrAccessDenied},
                        Case{"own sub-folder by a link", x, base / "link", inet::kErrAccessDenied}}) {
    for (const int effect : {1, 2}) {
      SCOPED_TRACE(std::string(c.label) + (effect == 1 ? ": copy" : ": move"));
      const auto before = filedroptest::Snapshot(base);
      ScriptedUi ui;
      TransferEngine engine(SiteOf(), ui);
      EXPECT_EQ(engine.CopyIn({c.dropped.string()}, c.into.string(), effect), Outcome::kFailed);
      ASSERT_EQ(ui.failures.size(), 1u);
      EXPECT_EQ(ui.failures[0].item, c.dropped.filename().string());
      EXPECT_EQ(ui.failures[0].error, c.error);
      EXPECT_EQ(filedroptest::Snapshot(base), before);
      EXPECT_TRUE(fs::is_empty(x / "sub"));
    }
  }
}

// The temporary-upload name form, which every listing hides, is refused as a file's new name,
// a new folder's name and a folder's new name, as an upload refuses it: nothing is touched.
TEST_F(Engine, RenameAndNewFolderRefuseTheNameOfAnUploadInProgress) {
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  const std::string folder = engine.CreateFolder("", "箱");
  ASSERT_EQ(folder.size(), 9u);
  WriteAll(Cabinet() / "a.txt", "a");
  const auto rows = [&] {
    std::vector<std::vector<std::string>> r;
    EXPECT_EQ(filedrop::PagedRows([&](const std::string& q) { return engine.Request(q); },
                                  "ReqNo=33&open_cab_cd=0001&open_fol_cd=",
                                  "ReqNo=43&open_cab_cd=0001&open_fol_cd=", 2, r),
              "");
    return r;
  };
  const auto folders = rows();
  const auto files = filedroptest::Snapshot(site_.share);
  std::string stamp = engine.FolderInfo(folder);
  std::replace(stamp.begin(), stamp.end(), ',', ' ');
  std::istringstream in(stamp);
  std::string ymd, hms;
  in >> ymd >> hms;
  for (const char* name : {".upload-0123456789ab.part", ".upload-ffffffffffff.part"}) {
    SCOPED_TRACE(name);
    int error = 0;
    EXPECT_FALSE(engine.RenameFile(cabinet_, "a.txt", name, error));
    EXPECT_EQ(error, inet::kErrInvalidName);
    EXPECT_EQ(engine.CreateFolder("", name), "");
    EXPECT_EQ(engine.RenameFolder("", folder, name, ymd, hms), "");
    // An upload refuses it too.
    WriteAll(site_.local / "x", "x");
    EXPECT_EQ(engine.Upload({{(site_.local / "x").string(), name, false}}, false, cabinet_, ""),
              Outcome::kFailed);
    EXPECT_EQ(filedroptest::Snapshot(site_.share), files);
    EXPECT_EQ(rows(), folders);
  }
  // A name near the form is an ordinary name.
  int error = 0;
  EXPECT_TRUE(engine.RenameFile(cabinet_, "a.txt", ".upload-0123456789AB.part", error));
}

// A local folder whose name is no UTF-8 text (a CP932 name, as an archive from another system
// leaves) has no name the server could store as it is: in a folder upload it is refused and
// named, as a file of such a name is, nothing of it lands under a name the user never gave, and
// the rest of the folder arrives.
TEST_F(Engine, AFolderNameThatCannotTravelAsItIsIsRefusedAndNamed) {
  const std::string sjis = "\x95\xf1\x8d\x90";  // 報告 in CP932
  const fs::path top = site_.local / "top";
  fs::create_directories(top / sjis);
  WriteAll(top / sjis / "index.txt", "index");
  WriteAll(top / "a.txt", "a");
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  EXPECT_EQ(engine.Upload({{top.string(), "top", true}}, false, cabinet_, ""), Outcome::kFailed);
  const std::string code = CodeOf(engine, "top");
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(filedroptest::Snapshot(Cabinet() / code),
            (std::map<std::string, std::string>{{"a.txt", "a"}}));
  std::vector<std::vector<std::string>> subFolders;
  const std::string where = "&open_cab_cd=0001&open_fol_cd=" + code.substr(4);
  EXPECT_EQ(filedrop::PagedRows([&](const std::string& q) { return engine.Request(q); },
                                "ReqNo=33" + where, "ReqNo=43" + where, 2, subFolders),
            "");
  EXPECT_TRUE(subFolders.empty()) << subFolders.front()[1];
  std::set<std::tuple<int, std::string, int>> told;
  for (const Failure& f : ui.failures) told.insert({f.kind, f.item, f.error});
  EXPECT_EQ(told, (std::set<std::tuple<int, std::string, int>>{
                      {Failure::kItem, "top/" + sjis, inet::kErrInvalidName},
                      {Failure::kFolderNotSent, "top", 0}}));
}

// A cabinet service that hands out hostile folder codes, as a creation's reply and as the code of
// the duplicate folder's row: each code is refused before it becomes part of a path, wherever
// the tool takes one (creation, duplicate rows, listings, downloads, deletes), the command says
// it failed, and nothing on the server or on the local side changes.
TEST_F(Engine, EveryFolderCodeFromTheServiceIsCheckedBeforeItBecomesAPath) {
  const std::string inside = "0001AAAAA";
  fs::create_directories(Cabinet() / inside);
  WriteAll(Cabinet() / inside / "a.txt", "keep");
  WriteAll(Cabinet() / "a.txt", "keep top");
  WriteAll(site_.share / "cabinet0002" / "a.txt", "other");
  const fs::path up = site_.local / "up";
  fs::create_directories(up);
  WriteAll(up / "a.txt", "new");
  const fs::path dl = site_.local / "dl";
  fs::create_directories(dl);
  const auto server = filedroptest::Snapshot(site_.share);
  const auto local = filedroptest::Snapshot(site_.local);
  const std::string dir = cabinet_ + "/" + inside;

  std::string createReply, rowCode;
  testsupport::StandInHttp service([&](const std::string& target) {
    using testsupport::PeerReply;
    if (target.find("ReqNo=10&Kbn=3") != std::string::npos) return PeerReply::Text(createReply);
    if (target.find("ReqNo=33") != std::string::npos) return PeerReply::Text("1");
    if (target.find("ReqNo=43") != std::string::npos && target.find("S_pos=1&") != std::string::npos) {
      return PeerReply::Text(rowCode + ",up");
    }
    return PeerReply::Text(target.find("ReqNo=10") != std::string::npos ? "OK" : "");
  });
  std::string err;
  ASSERT_TRUE(service.Start(err)) << err;
  filedrop::TransferSite site = SiteOf();
  site.hostName = service.ServerText();

  for (const std::string code : {"..", "../../cabinet0002", "", "a/b", "/share/cabinet0002", ".",
                                 "x\\y", "ERROR:FOLDER", "\t"}) {
    SCOPED_TRACE("code \"" + code + "\"");
    for (const bool duplicate : {false, true}) {
      SCOPED_TRACE(duplicate ? "duplicate row" : "creation");
      createReply = duplicate ? "ERROR:FOLDER_duplication" : code;
      rowCode = code;
      ScriptedUi ui;
      ui.duplicateAnswers = {DuplicateAnswer::kYes};
      TransferEngine engine(site, ui);
      EXPECT_EQ(engine.Upload({{up.string(), "up", true}}, false, dir, inside), Outcome::kFailed);
      EXPECT_FALSE(ui.failures.empty());
    }
    rowCode = code;
    ScriptedUi ui;
    TransferEngine engine(site, ui);
    const ServerListing listing = engine.ListServer(dir, false, inside);
    for (const auto& e : listing.entries) EXPECT_EQ(e.kind, filedrop::ServerEntry::kFile) << e.code;
    EXPECT_EQ(engine.Download({{code, "up", true}}, dir, dl.string()), Outcome::kFailed);
    EXPECT_EQ(engine.Delete({{code, "", true}}, dir, inside), Outcome::kFailed);
    EXPECT_EQ(filedroptest::Snapshot(site_.share), server);
    EXPECT_EQ(filedroptest::Snapshot(site_.local), local);
  }
  for (const std::string& t : service.Targets()) {
    EXPECT_EQ(t.find("ReqNo=10&Kbn=1"), std::string::npos) << "a folder delete was asked: " << t;
  }
}

}  // namespace

namespace {

// A server with a listing behaviour of its own, set per test through the fixture's parameter.
class BehavingServer : public Engine {
 protected:
  testsupport::FtpServerMode Mode() const override { return mode_; }
  testsupport::FtpListing Listing() const override { return listing_; }
  void StartWith(testsupport::FtpListing listing,
                 testsupport::FtpServerMode mode = testsupport::FtpServerMode::kNormal) {
    site_.Stop();
    listing_ = std::move(listing);
    mode_ = mode;
    Engine::SetUp();
  }
  testsupport::FtpListing listing_;
  testsupport::FtpServerMode mode_ = testsupport::FtpServerMode::kNormal;
};

}  // namespace

// A rename never replaces a file, whatever the listing showed: the server itself says the new
// name is taken, where it hides it from listings, ignores case, or got it after the listing.
TEST_F(BehavingServer, ARenameOntoANameTheServerHoldsIsRefusedAndReplacesNothing) {
  struct Case {
    const char* label;
    testsupport::FtpListing listing;
    const char* existing;  // on the server's disk
    const char* to;
    const char* linkTo = nullptr;  // `existing` is a link to this, not a file
  };
  testsupport::FtpListing hidesDots;
  hidesDots.dotFiles = testsupport::FtpListing::DotFiles::kHiddenAlways;
  hidesDots.mlsd = false;
  testsupport::FtpListing ignoresCase;
  ignoresCase.ignoreCase = true;
  testsupport::FtpListing dropsDots;
  dropsDots.trailingDots = true;
  testsupport::FtpListing noMlsd;
  noMlsd.mlsd = false;
  testsupport::FtpListing ignoresCaseList = ignoresCase, dropsDotsList = dropsDots;
  ignoresCaseList.mlsd = dropsDotsList.mlsd = false;
  // A link to a folder, and (where the listing shows it) one that leads nowhere: MDTM and SIZE
  // answer 550 for both, as for a free name; the listing holds the name, also in the form
  // under which the server takes the new name for it.
  for (const Case& c : {Case{"hidden", hidesDots, ".settings", ".settings"},
                        Case{"case", ignoresCase, "a.txt", "A.TXT"},
                        Case{"trailing dot", dropsDots, "k.txt", "k.txt."},
                        Case{"stored since the listing", {}, "late.txt", "late.txt"},
                        Case{"link to a folder", {}, "linkdir", "linkdir", "sub"},
                        Case{"link to a folder, LIST", noMlsd, "linkdir", "linkdir", "sub"},
                        Case{"link to nowhere, LIST", noMlsd, "dangling", "dangling", "nowhere"},
                        Case{"link to a folder, case", ignoresCase, "Docs", "docs", "sub"},
                        Case{"link to a folder, trailing dot", dropsDots, "Docs", "Docs.", "sub"},
                        Case{"link to nowhere, case", ignoresCaseList, "Old", "old", "nowhere"},
                        Case{"link to nowhere, trailing blank", dropsDotsList, "Old", "Old ", "nowhere"}}) {
    SCOPED_TRACE(c.label);
    StartWith(c.listing);
    WriteAll(Cabinet() / "r.txt", "mine");
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    // The pane's listing, before the other file came.
    const ServerListing listed = engine.ListServer(cabinet_, false, "");
    ASSERT_EQ(listed.status, ServerListing::kListed);
    const auto there = [&] {
      return c.linkTo ? "-> " + fs::read_symlink(Cabinet() / c.existing).string()
                      : ReadAll(Cabinet() / c.existing);
    };
    if (c.linkTo) {
      fs::create_directories(Cabinet() / "sub");
      fs::create_symlink(c.linkTo, Cabinet() / c.existing);
    } else {
      WriteAll(Cabinet() / c.existing, "theirs");
    }
    const std::string before = there();
    int error = 0;
    EXPECT_FALSE(engine.RenameFile(cabinet_, "r.txt", c.to, error));
    EXPECT_EQ(error, inet::kErrFileExists);
    ASSERT_TRUE(fs::exists(fs::symlink_status(Cabinet() / c.existing)));
    EXPECT_EQ(there(), before);
    EXPECT_EQ(ReadAll(Cabinet() / "r.txt"), "mine");
  }
  // A free name is still renamed.
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  int error = 0;
  EXPECT_TRUE(engine.RenameFile(cabinet_, "r.txt", "r2.txt", error));
  EXPECT_EQ(ReadAll(Cabinet() / "r2.txt"), "mine");
}

// A file is never sent over a name the folder's listing shows as a folder: a real folder, or a
// link the server lists as one (whose MDTM and SIZE answer as for a free name, so that the
// rename would replace the link), or as a link (a LIST line "l... linkdir -> real" does not
// say where it leads). It is refused as existing; nothing there changes.
TEST_F(BehavingServer, AnUploadOntoANameListedAsAFolderIsRefused) {
  for (const bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
    testsupport::FtpListing listing;
    listing.mlsd = mlsd;
    StartWith(listing);
    fs::create_directories(Cabinet() / "real" / "in");
    WriteAll(Cabinet() / "real" / "in" / "x.txt", "x");
    fs::create_directory_symlink("real", Cabinet() / "linkdir");
    const fs::path drop = site_.work / "onto-folders";
    fs::remove_all(drop);
    fs::create_directories(drop);
    for (const char* name : {"real", "linkdir"}) WriteAll(drop / name, "mine");
    const auto before = filedroptest::Snapshot(Cabinet());
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    EXPECT_EQ(engine.Upload({{(drop / "real").string(), "real", false},
                             {(drop / "linkdir").string(), "linkdir", false}},
                            false, cabinet_, ""),
              Outcome::kFailed);
    std::set<std::string> refused;
    for (const Failure& f : ui.failures) {
      EXPECT_EQ(f.kind, Failure::kItem) << f.item;
      EXPECT_EQ(f.error, inet::kErrFileExists) << f.item;
      refused.insert(f.item);
    }
    EXPECT_EQ(refused, (std::set<std::string>{"real", "linkdir"}));
    EXPECT_EQ(filedroptest::Snapshot(Cabinet()), before);
  }
}

// Nor over a link that the listing shows under another form of the name, which a server that
// ignores case, or drops trailing dots and blanks, takes the file's name for: to a folder or
// one that leads nowhere, its MDTM and SIZE answer as for a free name. One file alone, and in
// a batch; a name no listed entry shares is still sent.
TEST_F(BehavingServer, AnUploadOntoALinkTheServerTakesTheNameForIsRefused) {
  testsupport::FtpListing ignoresCase, dropsDots;
  ignoresCase.ignoreCase = true;
  dropsDots.trailingDots = true;
  ignoresCase.mlsd = dropsDots.mlsd = false;  // LIST shows a link that leads nowhere too
  struct Case {
    const char* label;
    testsupport::FtpListing listing;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"case", ignoresCase, {"docs"}}, Case{"case", ignoresCase, {"OLD", "y.txt"}},
                        Case{"trailing dot", dropsDots, {"Docs."}},
                        Case{"trailing blank", dropsDots, {"Old ", "y.txt"}}}) {
    SCOPED_TRACE(std::string(c.label) + ": " + c.names[0]);
    StartWith(c.listing);
    fs::create_directories(Cabinet() / "real");
    fs::create_directory_symlink("real", Cabinet() / "Docs");
    fs::create_symlink("nowhere", Cabinet() / "Old");
    const fs::path drop = site_.work / "onto-links";
    fs::remove_all(drop);
    fs::create_directories(drop);
    std::vector<filedrop::TransferItem> items;
    for (const std::string& name : c.names) {
      WriteAll(drop / name, "mine");
      items.push_back({(drop / name).string(), name, false});
    }
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    EXPECT_EQ(engine.Upload(items, false, cabinet_, ""), Outcome::kFailed);
    ASSERT_EQ(ui.failures.size(), 1u);
    EXPECT_EQ(ui.failures[0].item, c.names[0]);
    EXPECT_EQ(ui.failures[0].error, inet::kErrFileExists);
    EXPECT_EQ(fs::read_symlink(Cabinet() / "Docs"), "real");
    EXPECT_EQ(fs::read_symlink(Cabinet() / "Old"), "nowhere");
    EXPECT_EQ(c.names.size() > 1, fs::exists(Cabinet() / "y.txt"));
  }
}

// An upload whose listing showed its name free never replaces nor deletes a file the server holds
// under that name: not one the listing never showed (a hide rule), not the file a name with a
// trailing dot stands for, not one another user stored after the listing.
TEST_F(BehavingServer, AFailedOrCancelledUploadDeletesOnlyWhatItWrote) {
  // The site's local folder is made anew with the server.
  const auto send = [&](TransferEngine& e, std::vector<std::string> names) {
    fs::create_directories(site_.local / "src");
    for (const std::string& n : names) WriteAll(site_.local / "src" / n, "new " + n);
    std::vector<filedrop::TransferItem> items;
    for (const std::string& n : names) items.push_back({(site_.local / "src" / n).string(), n, false});
    return e.Upload(items, false, cabinet_, "");
  };
  testsupport::FtpListing hides;
  hides.hide = {"keep*"};
  testsupport::FtpListing dropsDots;
  dropsDots.trailingDots = true;
  for (const auto& [label, listing, name] :
       {std::tuple{"hide rule", hides, "keep.txt"}, std::tuple{"trailing dot", dropsDots, "keep.txt."}}) {
    SCOPED_TRACE(label);
    StartWith(listing);
    WriteAll(Cabinet() / "keep.txt", "theirs");
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    EXPECT_EQ(send(engine, {"one.txt", name}), Outcome::kFailed);
    EXPECT_EQ(ReadAll(Cabinet() / "keep.txt"), "theirs");
    EXPECT_EQ(ReadAll(Cabinet() / "one.txt"), "new one.txt");
    // The same file alone is checked the same way.
    EXPECT_EQ(send(engine, {name}), Outcome::kFailed);
    EXPECT_EQ(ReadAll(Cabinet() / "keep.txt"), "theirs");
  }
  // Two users: this one listed the folder and starts; the other stores y.txt and is told it is
  // done; this one is cancelled as y.txt is about to go.
  StartWith({});
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  ui.onProgress = [&](const TransferEvent& e) {
    if (e.kind == TransferEvent::kFileStart && e.item == 1) {
      WriteAll(Cabinet() / "y.txt", "theirs");
      engine.Cancel();
    }
  };
  EXPECT_EQ(send(engine, {"one.txt", "y.txt"}), Outcome::kCancelled);
  EXPECT_EQ(ReadAll(Cabinet() / "y.txt"), "theirs");
}

// One rule for every name an upload may not see: two files of one upload that the server takes
// for one name (it ignores case), a dot-name that a server without MLSD leaves out of every
// listing, a name a hide rule leaves out, sent twice in one upload (the first file's refusal
// gives the second no right to replace), and a name the listing shows only in another case on a
// server that tells case apart. The file is refused as a name clash; the first, or the file that
// was there, stays as it was.
TEST_F(BehavingServer, AFileTheServerResolvesToAnotherIsRefusedNotReplaced) {
  testsupport::FtpListing ignoresCase;
  ignoresCase.ignoreCase = true;
  testsupport::FtpListing hidesDots;
  hidesDots.dotFiles = testsupport::FtpListing::DotFiles::kHiddenAlways;
  hidesDots.mlsd = false;
  struct Case {
    const char* label;
    testsupport::FtpListing listing;
    std::vector<const char*> sent;
    const char* there;  // on the server before, or null
    const char* keeps;  // what the server's file of the clashing name holds afterwards
    const char* refused;
    const char* listed = nullptr;  // a file the listing shows, also on the server before
  };
  testsupport::FtpListing hidesA;
  hidesA.hide = {"a.txt"};
  for (const Case& c : {Case{"case ignored", ignoresCase, {"a.txt", "A.TXT"}, nullptr, "sent a.txt", "A.TXT"},
                        Case{"hidden dot-name", hidesDots, {".settings"}, ".settings", "theirs", ".settings"},
                        Case{"hidden dot-name with another", hidesDots, {"one.txt", ".settings"},
                             ".settings", "theirs", ".settings"},
                        Case{"hidden name sent twice", hidesA, {"a.txt", "a.txt"}, "a.txt", "theirs", "a.txt"},
                        Case{"listed in another case only", hidesA, {"a.txt"}, "a.txt", "theirs", "a.txt",
                             "A.TXT"}}) {
    SCOPED_TRACE(c.label);
    StartWith(c.listing);
    if (c.there) WriteAll(Cabinet() / c.there, "theirs");
    if (c.listed) WriteAll(Cabinet() / c.listed, "shown");
    // Two names that differ in case alone cannot be two files of one local folder everywhere:
    // each goes from a folder of its own.
    std::vector<filedrop::TransferItem> items;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      const fs::path dir = site_.local / ("src" + std::to_string(i));
      fs::create_directories(dir);
      WriteAll(dir / c.sent[i], std::string("sent ") + c.sent[i]);
      items.push_back({(dir / c.sent[i]).string(), c.sent[i], false});
    }
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    EXPECT_EQ(engine.Upload(items, false, cabinet_, ""), Outcome::kFailed);
    EXPECT_EQ(ReadAll(Cabinet() / (c.there ? c.there : c.sent[0])), c.keeps);
    EXPECT_TRUE(std::any_of(ui.failures.begin(), ui.failures.end(), [&](const Failure& f) {
      return f.item == c.refused && f.error == inet::kErrFileExists;
    }));
    EXPECT_TRUE(UploadTemps(Cabinet()).empty());
    if (std::string(c.sent[0]) == "one.txt") {
      EXPECT_EQ(ReadAll(Cabinet() / "one.txt"), "sent one.txt");
    }
    if (c.listed) {
      EXPECT_EQ(ReadAll(Cabinet() / c.listed), "shown");
    }
  }
}

// Another user stores the same new name while this upload's bytes are on their way, and is told
// done. Cancelled then, this upload deletes nothing of theirs; let run to its end, it replaces
// nothing, and says the name is taken. No part and no temporary file is left.
TEST_F(BehavingServer, AnotherUsersFileStoredDuringAnUploadStaysWhole) {
  const std::string big(900 * 1024, 'm');
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "run to its end");
    StartWith({});
    fs::create_directories(site_.local / "src");
    WriteAll(site_.local / "src" / "one.txt", "one");
    WriteAll(site_.local / "src" / "y.bin", big);
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    bool stored = false;
    ui.onProgress = [&](const TransferEvent& e) {
      if (e.kind != TransferEvent::kBytes || e.total != static_cast<int64_t>(big.size()) || stored) {
        return;
      }
      stored = true;
      // Their own file, whole, as their server answer leaves it.
      WriteAll(Cabinet() / "y.tmp", "theirs");
      fs::rename(Cabinet() / "y.tmp", Cabinet() / "y.bin");
      if (cancel) engine.Cancel();
    };
    const std::string src = (site_.local / "src").string();
    EXPECT_EQ(engine.Upload({{src + "/one.txt", "one.txt", false}, {src + "/y.bin", "y.bin", false}},
                            false, cabinet_, ""),
              cancel ? Outcome::kCancelled : Outcome::kFailed);
    ASSERT_TRUE(stored) << "the upload never reported its bytes under way";
    EXPECT_EQ(ReadAll(Cabinet() / "y.bin"), "theirs");
    EXPECT_EQ(ReadAll(Cabinet() / "one.txt"), "one");
    EXPECT_TRUE(UploadTemps(Cabinet()).empty());
    if (!cancel) {
      EXPECT_TRUE(std::any_of(ui.failures.begin(), ui.failures.end(), [](const Failure& f) {
        return f.item == "y.bin" && f.error == inet::kErrFileExists;
      }));
    }
  }
}

// A cancelled upload on a server that lets this user store and rename but not delete: no part of
// the file is under its real name, and the temporary file that stays is named to the user.
TEST_F(BehavingServer, ACancelledUploadThatCannotBeCleanedUpNamesItsTemporaryFile) {
  testsupport::FtpListing noDelete;
  noDelete.noDelete = true;
  StartWith(noDelete);
  const std::string big(900 * 1024, 'r');
  fs::create_directories(site_.local / "src");
  WriteAll(site_.local / "src" / "one.txt", "one");
  WriteAll(site_.local / "src" / "report.pdf", big);
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  ui.onProgress = [&](const TransferEvent& e) {
    if (e.kind == TransferEvent::kBytes && e.total == static_cast<int64_t>(big.size())) engine.Cancel();
  };
  const std::string src = (site_.local / "src").string();
  EXPECT_EQ(engine.Upload({{src + "/one.txt", "one.txt", false}, {src + "/report.pdf", "report.pdf", false}},
                          false, cabinet_, ""),
            Outcome::kCancelled);
  EXPECT_FALSE(fs::exists(Cabinet() / "report.pdf"));
  const std::vector<std::string> temps = UploadTemps(Cabinet());
  ASSERT_EQ(temps.size(), 1u);
  const std::string name = fs::path(temps[0]).filename().string();
  EXPECT_TRUE(std::any_of(ui.failures.begin(), ui.failures.end(), [&](const Failure& f) {
    return f.kind == Failure::kTempLeft && f.item == cabinet_ + "/" + name;
  }));
}

// A cancelled large upload on a server that answers every command late leaves no part of the
// file under its real name, and no temporary file unnamed.
TEST_F(BehavingServer, ACancelledLargeUploadOnASlowServerLeavesNoCutFile) {
  testsupport::FtpListing late;
  late.lateMs = 400;
  StartWith(late);
  fs::create_directories(site_.local / "src");
  WriteAll(site_.local / "src" / "small.txt", "small");
  WriteAll(site_.local / "src" / "big.bin", std::string(16 << 20, 'b'));
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  ui.onProgress = [&](const TransferEvent& e) {
    if (e.kind == TransferEvent::kBytes && e.total > (1 << 20) && e.done > 0) engine.Cancel();
  };
  EXPECT_EQ(engine.Upload({{(site_.local / "src" / "small.txt").string(), "small.txt", false},
                           {(site_.local / "src" / "big.bin").string(), "big.bin", false}},
                          false, cabinet_, ""),
            Outcome::kCancelled);
  EXPECT_FALSE(fs::exists(Cabinet() / "big.bin"));
  // Either the temporary file went, or the user was told its name.
  for (const std::string& temp : UploadTemps(Cabinet())) {
    const std::string name = fs::path(temp).filename().string();
    EXPECT_TRUE(std::any_of(ui.failures.begin(), ui.failures.end(), [&](const Failure& f) {
      return f.kind == Failure::kTempLeft && f.item == cabinet_ + "/" + name;
    })) << temp;
  }
}

// Two names that read alike (the NEC and the IBM code of Ⅰ) on a server that keeps names as
// bytes are two rows, and each row's command acts on its own file.
// A delete takes only the file the pane listed: one another user stored under that name since
// (another size, as the server itself gives it) stays, and the user is told; the listed file
// itself goes. On a server with MLSD and on one that lists with LIST alone.
TEST_F(BehavingServer, ADeleteKeepsAFileStoredUnderItsNameSinceTheListing) {
  for (const bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
    testsupport::FtpListing listing;
    listing.mlsd = mlsd;
    StartWith(listing);
    WriteAll(Cabinet() / "plan.txt", "draft v1");
    WriteAll(Cabinet() / "keep.txt", "as listed");
    ScriptedUi ui;
    TransferEngine lister(SiteOf(), ui);
    const ServerListing listed = lister.ListServer(cabinet_, false, "");
    ASSERT_EQ(listed.status, ServerListing::kListed);
    // A colleague's final version, stored whole after the listing.
    WriteAll(Cabinet() / "plan.tmp", "FINAL version, forty pages of the colleague's work");
    fs::rename(Cabinet() / "plan.tmp", Cabinet() / "plan.txt");
    filedrop::TransferSite site = SiteOf();
    site.listedDir = listed.listedDir;
    site.listed = listed.listed;
    TransferEngine engine(site, ui);
    EXPECT_EQ(engine.Delete({{"plan.txt", "plan.txt", false}, {"keep.txt", "keep.txt", false}},
                            cabinet_, ""),
              Outcome::kFailed);
    EXPECT_EQ(ReadAll(Cabinet() / "plan.txt"), "FINAL version, forty pages of the colleague's work");
    EXPECT_FALSE(fs::exists(Cabinet() / "keep.txt"));
    ASSERT_EQ(ui.failures.size(), 1u);
    EXPECT_EQ(ui.failures[0].kind, Failure::kItem);
    EXPECT_EQ(ui.failures[0].item, "plan.txt");
    EXPECT_EQ(ui.failures[0].error, inet::kErrFileChanged);
  }
}

TEST_F(BehavingServer, TwoNamesThatReadAlikeAreTwoRowsEachActingOnItsOwnFile) {
  StartWith({}, testsupport::FtpServerMode::kWireNames);
  const std::string nec = "\x87\x54.txt", ibm = "\xFA\x4A.txt";
  WriteAll(Cabinet() / nec, "nec");
  WriteAll(Cabinet() / ibm, "ibm");
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  const ServerListing listed = engine.ListServer(cabinet_, false, "");
  ASSERT_EQ(listed.status, ServerListing::kListed);
  std::vector<filedrop::ServerEntry> rows;
  for (const auto& e : listed.entries) {
    if (e.kind == filedrop::ServerEntry::kFile) rows.push_back(e);
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, rows[1].name);
  EXPECT_NE(rows[0].code, rows[1].code);
  std::map<std::string, std::string> fetchedBy;  // a row's key, what its download gave
  for (const filedrop::ServerEntry& row : rows) {
    SCOPED_TRACE(row.code);
    WriteAll(Cabinet() / nec, "nec");
    WriteAll(Cabinet() / ibm, "ibm");
    filedrop::TransferSite site = SiteOf();
    site.listedDir = listed.listedDir;
    site.listed = listed.listed;
    TransferEngine e(site, ui);
    // Fetched: the row's own bytes.
    const fs::path into = site_.local / ("dl" + std::to_string(&row - rows.data()));
    fs::create_directories(into);
    ASSERT_EQ(e.Download({{row.code, row.name, false}}, cabinet_, into.string()), Outcome::kDone);
    const std::string got = ReadAll(into / row.name);
    fetchedBy[row.code] = got;
    // Deleted: that file alone.
    ASSERT_EQ(e.Delete({{row.code, row.name, false}}, cabinet_, ""), Outcome::kDone);
    EXPECT_NE(fs::exists(Cabinet() / nec), fs::exists(Cabinet() / ibm));
    EXPECT_EQ(got, fs::exists(Cabinet() / nec) ? "ibm" : "nec");
  }
  // Both rows fetched into one folder, as one selection and as the files of one folder: they
  // would be one local file. The second is refused and told; the first stays as it came.
  WriteAll(Cabinet() / nec, "nec");
  WriteAll(Cabinet() / ibm, "ibm");
  ScriptedUi both;
  filedrop::TransferSite site = SiteOf();
  site.listedDir = listed.listedDir;
  site.listed = listed.listed;
  TransferEngine e(site, both);
  const fs::path into = site_.local / "both";
  fs::create_directories(into);
  EXPECT_EQ(e.Download({{rows[0].code, rows[0].name, false}, {rows[1].code, rows[1].name, false}},
                       cabinet_, into.string()),
            Outcome::kFailed);
  EXPECT_EQ(ReadAll(into / rows[0].name), fetchedBy[rows[0].code]);
  ASSERT_EQ(both.failures.size(), 1u);
  EXPECT_EQ(both.failures[0].error, inet::kErrFileExists);
  const std::string code = e.CreateFolder("", "同じ");
  ASSERT_EQ(code.size(), 9u);
  WriteAll(Cabinet() / code / nec, "nec");
  WriteAll(Cabinet() / code / ibm, "ibm");
  both.failures.clear();
  EXPECT_EQ(e.Download({{code, "同じ", true}}, cabinet_, into.string()), Outcome::kFailed);
  const std::string got = ReadAll(into / "同じ" / rows[0].name);
  EXPECT_TRUE(got == "nec" || got == "ibm") << got;
  ASSERT_EQ(both.failures.size(), 1u);
  EXPECT_EQ(both.failures[0].error, inet::kErrFileExists);
}

// A folder download fetches the hidden files an upload's listing shows, and every folder of
// the service below it; a directory the service does not know (a hidden one, one another
// client made) is not fetched, and each is told, so the download ends failed rather than done.
// A folder delete takes a hidden directory for part of its folder, not for a folder of the
// service.
TEST_F(BehavingServer, FolderCommandsTakeHiddenEntriesAsTheUploadsListingShowsThem) {
  testsupport::FtpListing hidesDots;
  hidesDots.dotFiles = testsupport::FtpListing::DotFiles::kHidden;
  hidesDots.mlsd = false;
  for (const testsupport::FtpListing& listing : {hidesDots, testsupport::FtpListing{}}) {
    SCOPED_TRACE(listing.mlsd ? "shows hidden entries" : "hides them from a plain LIST");
    StartWith(listing);
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    const std::string code = engine.CreateFolder("", "隠し");
    ASSERT_EQ(code.size(), 9u);
    const std::string sub = engine.CreateFolder(code, "下");
    ASSERT_EQ(sub.size(), 9u) << sub;
    ASSERT_TRUE(fs::is_directory(Cabinet() / code / sub));
    WriteAll(Cabinet() / code / ".settings", "hidden");
    WriteAll(Cabinet() / code / "seen.txt", "seen");
    WriteAll(Cabinet() / code / sub / "s.txt", "sub");
    fs::create_directories(Cabinet() / code / ".git");
    WriteAll(Cabinet() / code / ".git" / "HEAD", "head");
    fs::create_directories(Cabinet() / code / "ZZZZ99999");
    WriteAll(Cabinet() / code / "ZZZZ99999" / "u.txt", "unknown");
    // A name another client made that the listing cannot place: left out, and told.
    WriteAll(Cabinet() / code / "bad\\name.txt", "x");
    // Links: one to a folder can never be fetched as a file (a server without MLSD lists it as
    // a link, one with MLSD as a directory), one to a file arrives with its target's bytes.
    fs::create_directory_symlink(sub, Cabinet() / code / "toarch");
    fs::create_symlink("seen.txt", Cabinet() / code / "lt.txt");
    fs::remove_all(site_.local / "隠し");
    EXPECT_EQ(engine.Download({{code, "隠し", true}}, cabinet_, site_.local.string()), Outcome::kFailed);
    EXPECT_EQ(ReadAll(site_.local / "隠し" / ".settings"), "hidden");
    EXPECT_EQ(ReadAll(site_.local / "隠し" / "seen.txt"), "seen");
    EXPECT_EQ(ReadAll(site_.local / "隠し" / "下" / "s.txt"), "sub");
    EXPECT_EQ(ReadAll(site_.local / "隠し" / "lt.txt"), "seen");
    EXPECT_FALSE(fs::exists(site_.local / "隠し" / "toarch"));
    std::set<std::pair<int, std::string>> told;
    for (const Failure& f : ui.failures) told.insert({f.kind, f.item});
    EXPECT_EQ(told, (std::set<std::pair<int, std::string>>{{Failure::kNotFetched, "隠し/.git"},
                                                           {Failure::kNotFetched, "隠し/ZZZZ99999"},
                                                           {Failure::kNotFetched, "隠し/toarch"},
                                                           {Failure::kNotListed, "隠し"}}));
    ui.failures.clear();
    fs::remove(Cabinet() / code / "toarch");
    fs::remove(Cabinet() / code / "lt.txt");
    fs::remove_all(Cabinet() / code / "ZZZZ99999");
    fs::remove(Cabinet() / code / "bad\\name.txt");
    EXPECT_EQ(engine.Delete({{code, "", true}}, cabinet_, ""), Outcome::kDone);
    EXPECT_TRUE(ui.failures.empty());
    EXPECT_FALSE(fs::exists(Cabinet() / code));
  }
}

// A server whose MLSD leaves out the optional size fact: the size is unknown, not 0, so each
// file's size is asked of the server and the files arrive whole.
TEST_F(BehavingServer, AListingWithoutSizesStillDownloadsWholeFiles) {
  testsupport::FtpListing canned;
  canned.canned = true;
  StartWith(canned);
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  const std::string code = engine.CreateFolder("", "大きさなし");
  ASSERT_EQ(code.size(), 9u);
  const std::string big(300 * 1024, 'b');
  WriteAll(Cabinet() / code / "f.txt", "small");
  WriteAll(Cabinet() / code / "big.bin", big);
  WriteAll(Cabinet() / code / "empty.txt", "");
  WriteAll(Cabinet() / code / ".listing",
           "type=cdir;perm=el;modify=20261216090000; .\r\n"
           "type=file;perm=r;modify=20261216090000; f.txt\r\n"
           "type=file;perm=r;modify=20261216090000; big.bin\r\n"
           "type=file;perm=r;modify=20261216090000; empty.txt\r\n");
  fs::remove_all(site_.local / "大きさなし");
  EXPECT_EQ(engine.Download({{code, "大きさなし", true}}, cabinet_, site_.local.string()), Outcome::kDone);
  for (const Failure& f : ui.failures) ADD_FAILURE() << f.item << ": " << f.error << " " << f.reply;
  EXPECT_EQ(ReadAll(site_.local / "大きさなし" / "f.txt"), "small");
  EXPECT_TRUE(ReadAll(site_.local / "大きさなし" / "big.bin") == big);  // whole, not cut
  EXPECT_TRUE(fs::exists(site_.local / "大きさなし" / "empty.txt"));
  EXPECT_EQ(fs::file_size(site_.local / "大きさなし" / "empty.txt"), 0u);
}

namespace {

// A server that refuses every name beginning with "." (a deny rule): the upload's hidden
// temporary name is refused, and the file goes by the form without the dot instead. New files
// and files over existing ones arrive whole; no temporary file of either form stays.
TEST_F(BehavingServer, AServerThatRefusesDotFileNamesStillTakesUploads) {
  testsupport::FtpListing deny;
  deny.denyDotFiles = true;
  std::vector<std::pair<const char*, testsupport::FtpServerMode>> servers = {
      {"test server", testsupport::FtpServerMode::kNormal}};
  if (testsupport::VsftpdMissing().empty()) {
    servers.push_back({"vsftpd deny_file", testsupport::FtpServerMode::kVsftpd});
  } else {
    std::cout << "vsftpd not tried: " << testsupport::VsftpdMissing() << "\n";
  }
  for (const auto& [label, mode] : servers) {
    SCOPED_TRACE(label);
    const mode_t before = mode == testsupport::FtpServerMode::kVsftpd ? ::umask(0) : ::umask(022);
    StartWith(deny, mode);
    WriteAll(Cabinet() / "old.txt", "old");
    fs::create_directories(site_.local / "src");
    for (const char* n : {"new.txt", "old.txt"}) WriteAll(site_.local / "src" / n, std::string("sent ") + n);
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    const std::string src = (site_.local / "src").string();
    // One file alone, then two: every later file on the connection takes the accepted form.
    EXPECT_EQ(engine.Upload({{src + "/new.txt", "new.txt", false}}, false, cabinet_, ""), Outcome::kDone);
    EXPECT_EQ(engine.Upload({{src + "/old.txt", "old.txt", false}, {src + "/new.txt", "new.txt", false}},
                            false, cabinet_, ""),
              Outcome::kDone);
    for (const Failure& f : ui.failures) ADD_FAILURE() << f.item << ": " << f.reply;
    EXPECT_EQ(ReadAll(Cabinet() / "new.txt"), "sent new.txt");
    EXPECT_EQ(ReadAll(Cabinet() / "old.txt"), "sent old.txt");
    EXPECT_TRUE(UploadTemps(Cabinet()).empty());
    ::umask(before);
  }
}

// Many files go over several connections side by side, and end as they would on one: two names
// the server takes for one (case ignored) still give one file and one refusal, every other file
// arrives whole, nothing temporary is left, and each selected file is told started and ended
// once. A server that refuses more connections per address takes the upload on those it grants.
TEST_F(BehavingServer, ManyFilesSideBySideEndAsOnOneConnection) {
  testsupport::FtpListing ignoresCase;
  ignoresCase.ignoreCase = true;
  // A server counts a connection until it has seen it closed: the one that saw it ready may
  // still count for a moment, so it grants two, and refuses the upload's others.
  testsupport::FtpListing twoPerAddress;
  twoPerAddress.perAddress = 2;
  struct Case {
    const char* label;
    testsupport::FtpListing listing;
    testsupport::FtpServerMode mode;
    bool folder;  // a new folder's files, else selected files into the open folder
    bool foldsCase;
  };
  std::vector<Case> cases = {
      {"case ignored, selected files", ignoresCase, testsupport::FtpServerMode::kNormal, false, true},
      {"case ignored, a new folder", ignoresCase, testsupport::FtpServerMode::kNormal, true, true},
      {"case told apart", {}, testsupport::FtpServerMode::kNormal, false, false},
      {"two connections per address", twoPerAddress, testsupport::FtpServerMode::kNormal, true, false}};
  if (testsupport::VsftpdMissing().empty()) {
    cases.push_back({"vsftpd, two connections per address", twoPerAddress,
                     testsupport::FtpServerMode::kVsftpd, false, false});
  } else {
    std::cout << "vsftpd not tried: " << testsupport::VsftpdMissing() << "\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const mode_t before = c.mode == testsupport::FtpServerMode::kVsftpd ? ::umask(0) : ::umask(022);
    StartWith(c.listing, c.mode);
    // Pairs of names that read alike first, so that connections side by side would take the
    // two of a pair at once.
    const fs::path src = site_.local / "many";
    fs::create_directories(src);
    constexpr size_t kPairs = 4;
    std::vector<std::string> names;
    for (size_t k = 0; k < kPairs; ++k) {
      names.push_back("p" + std::to_string(k) + ".txt");
      names.push_back("P" + std::to_string(k) + ".TXT");
    }
    for (int i = 0; i < 100; ++i) names.push_back("f" + std::to_string(i) + ".txt");
    std::vector<filedrop::TransferItem> items;
    for (const std::string& n : names) {
      WriteAll(src / n, "sent " + n);
      items.push_back({(src / n).string(), n, false});
    }
    ScriptedUi ui;
    TransferEngine engine(SiteOf(), ui);
    if (c.folder) items = {{src.string(), "many", true}};
    EXPECT_EQ(engine.Upload(items, false, cabinet_, ""), c.foldsCase ? Outcome::kFailed : Outcome::kDone);
    const fs::path there = c.folder ? Cabinet() / CodeOf(engine, "many") : Cabinet();
    ASSERT_TRUE(fs::is_directory(there));
    if (c.foldsCase) {
      // The folder that did not go whole is told too.
      std::set<std::string> refusals;
      for (const Failure& f : ui.failures) {
        if (f.kind != Failure::kItem) continue;
        EXPECT_EQ(f.error, inet::kErrFileExists) << f.item;
        refusals.insert(fs::path(f.item).filename().string());
      }
      EXPECT_EQ(ui.failures.size(), c.folder ? kPairs + 1 : kPairs);
      // Of each pair the first in the command's order stays (a folder's files go in the order
      // the local folder lists them), the other is refused.
      for (size_t k = 0; k < kPairs; ++k) {
        const bool upperFirst = fs::exists(there / names[2 * k + 1]);
        const std::string& kept = names[2 * k + upperFirst];
        const std::string& refused = names[2 * k + !upperFirst];
        EXPECT_TRUE(c.folder || !upperFirst) << kept;
        EXPECT_EQ(ReadAll(there / kept), "sent " + kept);
        EXPECT_FALSE(fs::exists(there / refused));
        EXPECT_EQ(refusals.count(refused), 1u) << refused;
      }
    } else {
      for (const Failure& f : ui.failures) ADD_FAILURE() << f.item << ": " << f.error << " " << f.reply;
    }
    for (size_t i = c.foldsCase ? 2 * kPairs : 0; i < names.size(); ++i) {
      EXPECT_EQ(ReadAll(there / names[i]), "sent " + names[i]);
    }
    EXPECT_TRUE(UploadTemps(Cabinet()).empty());
    if (!c.folder) {
      std::map<std::pair<int, int>, int> told;  // (item, kind) -> times
      for (const TransferEvent& e : ui.events) {
        if (e.kind == TransferEvent::kFileStart || e.kind == TransferEvent::kFileEnd) ++told[{e.item, e.kind}];
      }
      EXPECT_EQ(told.size(), 2 * names.size());
      for (const auto& [key, times] : told) EXPECT_EQ(times, 1) << key.first;
    }
    ::umask(before);
  }
}

// A cancel while many files are on their way over several connections: each connection removes
// its own temporary file, every file is there whole or not at all, and the command says it was
// cancelled.
TEST_F(BehavingServer, ACancelDuringManyFilesSideBySideLeavesEachWholeOrAbsent) {
  StartWith({});
  const fs::path src = site_.local / "many";
  fs::create_directories(src);
  std::vector<filedrop::TransferItem> items;
  const std::string body(64 * 1024, 'x');
  for (int i = 0; i < 100; ++i) {
    const std::string n = "f" + std::to_string(i) + ".bin";
    WriteAll(src / n, body + n);
    items.push_back({(src / n).string(), n, false});
  }
  WriteAll(Cabinet() / "f99.bin", "theirs");
  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  int ended = 0;
  ui.onProgress = [&](const TransferEvent& e) {
    if (e.kind == TransferEvent::kFileEnd && ++ended == 20) engine.Cancel();
  };
  EXPECT_EQ(engine.Upload(items, false, cabinet_, ""), Outcome::kCancelled);
  int arrived = 0;
  for (const auto& item : items) {
    const fs::path p = Cabinet() / item.name;
    if (item.name == "f99.bin") {
      EXPECT_TRUE(ReadAll(p) == "theirs" || ReadAll(p) == body + item.name);
    } else if (fs::exists(p)) {
      EXPECT_EQ(ReadAll(p), body + item.name);
      ++arrived;
    }
  }
  EXPECT_GE(arrived, 19);
  EXPECT_LT(arrived, 99);
  EXPECT_TRUE(UploadTemps(Cabinet()).empty());
  EXPECT_TRUE(ui.failures.empty());
}

}  // namespace
