// Every step of every command that changes a file, failed in turn. Each command runs once to
// count its steps: the commands the FTP server receives (the server counts them itself) and the
// local changes the engine makes (through its local-change hook). Then it runs again for every
// step k: with a cancel at k (the server holds its reply to step k until the engine's own Cancel
// has been called; a local step is cancelled just before it is made), with a failure at k (the
// server answers 451; a local change fails with EIO) and, for FTP steps, with the connection cut
// at k (the server closes it instead of answering). After each run one invariant holds:
//   - every file and folder is as it was, or as the complete command leaves it (a moved or
//     renamed item at one of its two places at least, whole);
//   - nothing else changed, anywhere on the server or on the local side;
//   - a local folder the complete command makes (a downloaded or dropped one) is there whole or
//     not at all;
//   - no temporary file is left, except an upload's hidden temporary file where the connection
//     was cut (it cannot then be cleaned up on that connection; see NoteLeftovers);
//   - the command reported a failure or a cancel unless it completed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "documents/filedrop/engine.h"
#include "documents/filedrop/rules.h"
#include "site.h"
#include "standins/cabinet.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using filedrop::DuplicateAnswer;
using filedrop::TransferEngine;
using filedroptest::ReadAll;
using filedroptest::WriteAll;
using Outcome = TransferEngine::Outcome;
using State = std::map<std::string, std::string>;

namespace {

// The window's side, answering every question as the complete command needs it.
class Ui : public filedrop::EngineUi {
 public:
  filedrop::YesNoCancel SaveFolders() override { return filedrop::YesNoCancel::kYes; }
  std::optional<DuplicateAnswer> DuplicateFolder(const std::string&) override {
    return DuplicateAnswer::kYesToAll;
  }
  filedrop::YesNoCancel LocalFolderExists(const std::string&) override {
    return filedrop::YesNoCancel::kYes;
  }
  void Failed(const filedrop::Failure& f) override {
    ++failures;
    if (f.kind == filedrop::Failure::kTempLeft) tempsTold.insert(fs::path(f.item).filename().string());
  }
  void Progress(const filedrop::TransferEvent&) override {}
  int failures = 0;
  std::set<std::string> tempsTold;  // names of temporary files the user was told are left
};

// kCancelCleanup: step k fails and the step after it (the clean-up of what k left) is held
// until the cancel. kServiceFail, kServiceLost: the cabinet service's request k is refused, or
// carried out with its answer lost (see cabinet::RequestFault).
// kHold: step k waits (while another tool works), then is let go. kLie: a change at step k is
// answered as done and not made. kLieOn: every change from step k on is answered as done and
// not made.
enum class Fault { kNone, kCancel, kFail, kCut, kCancelCleanup, kServiceFail, kServiceLost, kHold, kLie, kLieOn };
const char* NameOf(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kCancel: return "cancel";
    case Fault::kFail: return "fail";
    case Fault::kCut: return "cut";
    case Fault::kCancelCleanup: return "failhold";
    case Fault::kServiceFail: return "service-fail";
    case Fault::kServiceLost: return "service-lost";
    case Fault::kHold: return "hold";
    case Fault::kLie: return "lie";
    case Fault::kLieOn: return "lieon";
  }
  return "";
}
bool Cancels(Fault f) { return f == Fault::kCancel || f == Fault::kCancelCleanup; }

struct Paths {
  std::string code;     // the existing folder "up" of the cabinet's top
  std::string gone;     // the folder "消す", to be deleted
  std::string alike;    // the folder "同じ" holding two names that read alike (where made)
  std::string others;   // the folder "他" holding directories the service does not know (where made)
  fs::path src, drop;   // the local files to send; the tree dropped from other programs
};

// One command: how to run it (true when it reported itself done) and what it moves: pairs of
// state paths whose files must stay whole at one of the two places.
struct Command {
  const char* name;
  bool service;  // changes the cabinet service's folders
  bool across;   // a drop from another file system
  std::function<bool(TransferEngine&, const Paths&)> run;
  std::vector<std::pair<std::string, std::string>> moved;
  // What the complete command must have done, from the state before it and after it; `dots`:
  // the server's listings can show names that begin with "." (MLSD, or "LIST -a" honoured).
  std::function<void(const State& before, const State& complete, const Paths&, bool dots)> expect = {};
  // Another user's command on the same folder, run whole by a second tool while one step of
  // this one waits for its reply.
  std::function<bool(TransferEngine&, const Paths&)> rival = {};
  // Whether the command, run without faults, reports itself done (false: it must say why not).
  bool completes = true;
  // Paths that may also end holding one of these, whole, after a failed run (one of two files
  // that compete for one local name, whichever arrived).
  std::map<std::string, std::set<std::string>> alsoWhole = {};
  // Whether it completes only where the server's listings show names that begin with "." (a
  // file replaces only what a listing showed; elsewhere it is refused and told).
  bool completesWithDotsOnly = false;
};

const std::string kTop = "/share/cabinet0001";

std::vector<Command> Commands() {
  const auto upload = [](std::string name, bool folder) {
    return [name, folder](TransferEngine& e, const Paths& p) {
      return e.Upload({{(p.src / name).string(), name, folder}}, false, kTop, "") == Outcome::kDone;
    };
  };
  const auto download = [](std::string into) {
    return [into](TransferEngine& e, const Paths& p) {
      return e.Download({{"a.txt", "a.txt", false}}, kTop,
                        (p.src.parent_path() / into).string()) == Outcome::kDone;
    };
  };
  const auto drop = [](int effect) {
    return [effect](TransferEngine& e, const Paths& p) {
      return e.CopyIn({(p.drop / "f.txt").string(), (p.drop / "box").string()},
                      (p.src.parent_path() / "into").string(), effect) == Outcome::kDone;
    };
  };
  // A rename that must end either renamed or refused because the server holds the new name.
  const auto rename = [](std::string to) {
    return [to](TransferEngine& e, const Paths&) {
      int error = 0;
      return e.RenameFile(kTop, "r.txt", to, error) || error == inet::kErrFileExists;
    };
  };
  const std::vector<std::pair<std::string, std::string>> dropMoved = {
      {"drop/f.txt", "local/into/f.txt"}, {"drop/box", "local/into/box"}};
  // Another user sends a file of the same name (bytes of their own).
  const auto rival = [](std::string name) {
    return [name](TransferEngine& e, const Paths& p) {
      return e.Upload({{(p.src / "other" / name).string(), name, false}}, false, kTop, "") ==
             Outcome::kDone;
    };
  };
  return {
      {"UploadNewFile", false, false, upload("n.txt", false), {}, {}, rival("n.txt")},
      {"UploadOverAFile", false, false, upload("a.txt", false), {}, {}, rival("a.txt")},
      {"UploadFolderIntoANewFolder", true, false, upload("新規", true), {}},
      {"UploadFolderIntoAnExistingFolder", true, false, upload("up", true), {}, {}, {}, true, {},
       true},
      {"DownloadNewFile", false, false, download("dl"), {}},
      {"DownloadOverALocalFile", false, false, download("dl2"), {}},
      {"DeleteFile",
       false,
       false,
       [](TransferEngine& e, const Paths&) {
         return e.Delete({{"d.txt", "", false}}, kTop, "") == Outcome::kDone;
       },
       {}},
      {"DeleteFolder",
       true,
       false,
       [](TransferEngine& e, const Paths& p) {
         return e.Delete({{p.gone, "", true}}, kTop, "") == Outcome::kDone;
       },
       {}},
      {"Rename",
       false,
       false,
       [](TransferEngine& e, const Paths&) {
         int error = 0;
         return e.RenameFile(kTop, "r.txt", "r2.txt", error);
       },
       {{"ftp/share/cabinet0001/r.txt", "ftp/share/cabinet0001/r2.txt"}}},
      // Onto a hidden file, and onto a name another one holds where case is ignored.
      {"RenameOntoATakenName", false, false, rename(".hidden"), {},
       [](const State& before, const State& complete, const Paths&, bool) {
         for (const char* p : {"ftp/share/cabinet0001/.hidden", "ftp/share/cabinet0001/r.txt"}) {
           EXPECT_EQ(complete.at(p), before.at(p)) << p << ": a rename replaced a file";
         }
       }},
      {"RenameOntoANameInAnotherCase", false, false, rename("KEEP.TXT"),
       {{"ftp/share/cabinet0001/r.txt", "ftp/share/cabinet0001/KEEP.TXT"}},
       [](const State& before, const State& complete, const Paths&, bool) {
         const std::string p = "ftp/share/cabinet0001/keep.txt";
         EXPECT_EQ(complete.at(p), before.at(p)) << "a rename replaced a file in another case";
       }},
      {"UploadFilesAtTheTop",
       false,
       false,
       [](TransferEngine& e, const Paths& p) {
         return e.Upload({{(p.src / "n.txt").string(), "n.txt", false},
                          {(p.src / "a.txt").string(), "a.txt", false}},
                         false, kTop, "") == Outcome::kDone;
       },
       {}, {}, rival("n.txt")},
      {"DownloadFolder",
       false,
       false,
       [](TransferEngine& e, const Paths& p) {
         return e.Download({{p.code, "up", true}}, kTop, (p.src.parent_path() / "dl").string()) ==
                Outcome::kDone;
       },
       {},
       [](const State& before, const State& complete, const Paths& p, bool dots) {
         // Every file of the folder, hidden ones too where a listing can show them.
         const std::string from = "ftp/share/cabinet0001/" + p.code + "/";
         for (const auto& [path, bytes] : before) {
           const std::string rest = path.substr(0, from.size()) == from ? path.substr(from.size()) : "";
           if (rest.empty() || rest.find('/') != std::string::npos || bytes == "<dir>") continue;
           if (rest[0] == '.' && !dots) continue;
           const auto got = complete.find("local/dl/up/" + rest);
           EXPECT_TRUE(got != complete.end() && got->second == bytes)
               << rest << " was not fetched, and the download said it was done";
         }
       }},
      {"NewFolder",
       true,
       false,
       [](TransferEngine& e, const Paths&) {
         std::string code;
         return filedrop::FolderCodeOf(e.CreateFolder("", "新しいフォルダ"), code);
       },
       {}},
      {"RenameFolder",
       true,
       false,
       [](TransferEngine& e, const Paths& p) {
         // As the window does: the stamps read first, then the rename checked against them.
         const std::string info = e.FolderInfo(p.gone);
         const size_t comma = info.find(',');
         if (comma == std::string::npos) return false;
         return e.RenameFolder("", p.gone, "改名", info.substr(0, comma), info.substr(comma + 1)) ==
                "OK";
       },
       {}},
      // Two files whose names are two byte forms of one character: one local name. The second
      // is refused, never written over the first, and the command says it failed.
      {"DownloadTwoNamesThatReadAlike",
       false,
       false,
       [](TransferEngine& e, const Paths& p) {
         return e.Download({{p.alike, "同じ", true}}, kTop, (p.src.parent_path() / "dl").string()) ==
                Outcome::kDone;
       },
       {},
       [](const State& before, const State& complete, const Paths& p, bool) {
         const std::string from = "ftp/share/cabinet0001/" + p.alike + "/";
         const auto got = complete.find("local/dl/同じ/Ⅰ.txt");
         ASSERT_TRUE(got != complete.end()) << "neither file was fetched";
         EXPECT_TRUE(got->second == before.at(from + "\x87\x54.txt") ||
                     got->second == before.at(from + "\xFA\x4A.txt"))
             << "the local file is neither server file: " << got->second;
       },
       {},
       false,
       {{"local/dl/同じ/Ⅰ.txt", {"nec", "ibm"}}}},
      // A folder holding directories the service does not know (a hidden one, one another
      // client made): they are not fetched, so the command must say it failed, and the files
      // beside them arrive whole.
      {"DownloadFolderHoldingOtherDirectories",
       false,
       false,
       [](TransferEngine& e, const Paths& p) {
         return e.Download({{p.others, "他", true}}, kTop, (p.src.parent_path() / "dl").string()) ==
                Outcome::kDone;
       },
       {},
       [](const State&, const State& complete, const Paths&, bool) {
         const auto got = complete.find("local/dl/他/f.txt");
         EXPECT_TRUE(got != complete.end() && got->second == "f") << "f.txt was not fetched";
       },
       {},
       false},
      {"CopyDropped", false, false, drop(1), {}},
      {"MoveDropped", false, false, drop(2), dropMoved},
      {"CopyDroppedAcross", false, true, drop(1), {}},
      {"MoveDroppedAcross", false, true, drop(2), dropMoved},
  };
}

struct Case {
  size_t command;
  testsupport::FtpListing listing;
  const char* modeName;
  testsupport::FtpServerMode mode = testsupport::FtpServerMode::kNormal;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << Commands()[c.command].name << " on a server that " << c.modeName;
}

class FaultDriver : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    command_ = Commands()[GetParam().command];
    site_.ftpListing = GetParam().listing;
    site_.ftpMode = GetParam().mode;
    if (site_.ftpMode == testsupport::FtpServerMode::kVsftpd) {
      if (const std::string why = testsupport::VsftpdMissing(); !why.empty()) {
        GTEST_SKIP() << "no vsftpd here: " << why;
      }
      // vsftpd's anonymous user writes into what the service and the tests make.
      umask_ = ::umask(0);
    }
    const std::string name = std::string("faults-") + command_.name + "-" + GetParam().modeName;
    const char* base = std::getenv("ORGTEST_WORK_DIR");
    faults_ = fs::path(base ? base : fs::temp_directory_path().string()) /
              (name + "-plan-" + std::to_string(::getpid()));
    fs::remove_all(faults_);
    fs::create_directories(faults_);
    site_.ftpFaults = faults_.string();
    ASSERT_TRUE(site_.Start(name));
    roots_ = {{"ftp", site_.work / "ftp"}, {"local", site_.local}};
    if (command_.across) {
      std::string why;
      const fs::path other = filedroptest::OtherFileSystem(site_.work, name, why);
      if (other.empty()) GTEST_SKIP() << "no second file system for a drop across two: " << why;
      roots_.push_back({"drop", other});
      paths_.drop = other;
    } else {
      roots_.push_back({"drop", site_.work / "drop"});
      paths_.drop = site_.work / "drop";
    }
    Fill();
    site_.KeepServiceState();
    pristine_ = site_.work / "pristine";
    for (const auto& [key, dir] : roots_) {
      fs::create_directories(pristine_ / key);
      fs::copy(dir, pristine_ / key, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
  void TearDown() override {
    cabinet::SetRequestFaultHook(nullptr);
    if (umask_ >= 0) ::umask(static_cast<mode_t>(umask_));
    std::error_code ec;
    fs::remove_all(faults_, ec);
    if (command_.across && !paths_.drop.empty()) fs::remove_all(paths_.drop, ec);
  }

  // The files every command starts from: the cabinet's top with files and two folders made
  // through the service, files to send, local files to be replaced, and a tree to drop.
  void Fill() {
    const fs::path top = site_.share / "cabinet0001";
    for (const char* n : {"a.txt", "d.txt", "r.txt", "keep.txt"}) WriteAll(top / n, std::string("old ") + n);
    Ui ui;
    TransferEngine e(Site(), ui);
    paths_.code = e.CreateFolder("", "up");
    const std::string sub = e.CreateFolder(paths_.code, "sub");
    paths_.gone = e.CreateFolder("", "消す");
    const std::string below = e.CreateFolder(paths_.gone, "下");
    for (const std::string& c : {paths_.code, sub, paths_.gone, below}) ASSERT_EQ(c.size(), 9u);
    // Hidden files a listing may leave out: in the existing folder, at the top, and in the
    // directory of the code the service hands out next (one left behind with a file in it).
    const std::string last = std::max({paths_.code, sub, paths_.gone, below});
    char next[16];
    std::snprintf(next, sizeof next, "%s%05d", last.substr(0, 4).c_str(),
                  std::stoi(last.substr(4)) + 1);
    WriteAll(top / paths_.code / ".settings", "old settings");
    WriteAll(top / ".hidden", "hidden");
    fs::create_directories(top / next);
    WriteAll(top / next / ".settings", "left behind");
    WriteAll(top / paths_.code / "u1.txt", "old u1");
    WriteAll(top / paths_.code / sub / "u2.txt", "old u2");
    WriteAll(top / paths_.code / "mine.txt", "mine");
    WriteAll(top / paths_.gone / "g1.txt", "g1");
    WriteAll(top / paths_.gone / below / "g2.txt", "g2");
    if (std::string(command_.name) == "DownloadTwoNamesThatReadAlike") {
      // Made last, so that the codes above are those of every other command. The NEC and the
      // IBM code of "Ⅰ", kept as bytes.
      paths_.alike = e.CreateFolder("", "同じ");
      ASSERT_EQ(paths_.alike.size(), 9u);
      WriteAll(top / paths_.alike / "\x87\x54.txt", "nec");
      WriteAll(top / paths_.alike / "\xFA\x4A.txt", "ibm");
    }
    if (std::string(command_.name) == "DownloadFolderHoldingOtherDirectories") {
      // Made last, as above.
      paths_.others = e.CreateFolder("", "他");
      ASSERT_EQ(paths_.others.size(), 9u);
      WriteAll(top / paths_.others / "f.txt", "f");
      fs::create_directories(top / paths_.others / ".hid");
      fs::create_directories(top / paths_.others / "ZZZZ99999");
      WriteAll(top / paths_.others / ".hid" / "x.txt", "x");
      WriteAll(top / paths_.others / "ZZZZ99999" / "u.txt", "u");
    }
    paths_.src = site_.local / "src";
    for (const char* folder : {"up", "新規"}) {
      fs::create_directories(paths_.src / folder / "sub");
      WriteAll(paths_.src / folder / "u1.txt", "new u1");
      WriteAll(paths_.src / folder / "sub" / "u2.txt", "new u2");
      WriteAll(paths_.src / folder / ".settings", "new settings");
    }
    WriteAll(paths_.src / "n.txt", "new n");
    fs::create_directories(paths_.src / "other");
    for (const char* n : {"n.txt", "a.txt"}) WriteAll(paths_.src / "other" / n, std::string("other's ") + n);
    WriteAll(paths_.src / "a.txt", "new a");
    fs::create_directories(site_.local / "dl");
    fs::create_directories(site_.local / "dl2");
    WriteAll(site_.local / "dl2" / "a.txt", "local a");
    fs::create_directories(site_.local / "into");
    fs::create_directories(paths_.drop / "box" / "in");
    WriteAll(paths_.drop / "f.txt", "f");
    WriteAll(paths_.drop / "box" / "g.txt", "g");
    WriteAll(paths_.drop / "box" / "in" / "h.txt", "h");
  }

  filedrop::TransferSite Site() const {
    filedrop::TransferSite s;
    s.hostName = site_.HostName();
    s.requestASP = "/asp/folder2/VB/DROPSRV/WebClass1.ASP";
    s.cabinetPath = "cabinet0001";
    s.ftp.port = site_.FtpPort();
    return s;
  }

  State Snap() const {
    State out;
    for (const auto& [key, dir] : roots_) {
      for (auto& [path, bytes] : filedroptest::Snapshot(dir)) out[key + "/" + path] = bytes;
    }
    return out;
  }
  void Restore() {
    for (const auto& [key, dir] : roots_) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
      fs::copy(pristine_ / key, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    if (command_.service) {
      ASSERT_TRUE(site_.ResetService());
    }
  }
  void Plan(Fault fault, int k) {
    for (const char* f : {"log", "held", "release", "released"}) fs::remove(faults_ / f);
    const bool service = fault == Fault::kServiceFail || fault == Fault::kServiceLost;
    const std::string kind = service ? "none" : fault == Fault::kCancel ? "hold" : NameOf(fault);
    // The service's requests are counted the same way, and request k gets a service fault.
    serviceSteps_ = 0;
    const cabinet::RequestFault onService = !service ? cabinet::RequestFault::kNone
                                            : fault == Fault::kServiceFail ? cabinet::RequestFault::kFail
                                                                           : cabinet::RequestFault::kLost;
    cabinet::SetRequestFaultHook([this, onService, k](const std::string&) {
      return ++serviceSteps_ == k ? onService : cabinet::RequestFault::kNone;
    });
    std::ofstream(faults_ / "plan.tmp") << ++generation_ << " " << kind << " " << (service ? 0 : k)
                                        << "\n";
    fs::rename(faults_ / "plan.tmp", faults_ / "plan");
  }
  int FtpSteps() const {
    std::ifstream in(faults_ / "log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  struct Run {
    bool done = false;
    bool rivalDone = false;
    int failures = 0;
    int localSteps = 0;
    std::set<std::string> tempsTold;
  };
  // One run of the command, with `fault` at FTP step `ftpK`, local step `localK` or service
  // request `serviceK` (0: none).
  Run RunOnce(Fault fault, int ftpK, int localK, int serviceK = 0, bool rival = false) {
    Restore();
    Plan(ftpK > 0 || serviceK > 0 ? fault : Fault::kNone, ftpK > 0 ? ftpK : serviceK);
    const Run r = Drive(fault, ftpK, localK, rival);
    // A command the tool sent before it saw a cancel may still be in the server's hands (the
    // RNTO after a held RNFR): the state is looked at once the server has let every
    // connection go.
    if (fs::exists(faults_ / "open")) {
      EXPECT_TRUE(testsupport::WaitUntil([&] {
        std::ifstream in(faults_ / "open");
        int open = -1;
        return in >> open && open == 0;
      }));
    }
    return r;
  }
  // The command itself, with its engine gone (and so its connections) once it returns.
  Run Drive(Fault fault, int ftpK, int localK, bool rival = false) {
    Run r;
    Ui ui;
    TransferEngine engine(Site(), ui);
    engine.beforeLocalChange = [&](const std::string&, const std::string&) {
      if (++r.localSteps != localK) return 0;
      if (fault == Fault::kCancel) engine.Cancel();
      return fault == Fault::kFail ? EIO : 0;
    };
    if (ftpK > 0 && (Cancels(fault) || fault == Fault::kHold)) {
      std::atomic<bool> ended{false};
      std::thread worker([&] {
        r.done = command_.run(engine, paths_);
        ended = true;
      });
      EXPECT_TRUE(testsupport::WaitUntil([&] { return ended || fs::exists(faults_ / "held"); }));
      if (rival) {
        Ui otherUi;
        TransferEngine other(Site(), otherUi);
        r.rivalDone = command_.rival(other, paths_);
      }
      if (Cancels(fault)) engine.Cancel();
      std::ofstream(faults_ / "release") << "\n";
      worker.join();
      // The server may still carry out the held step after the tool gave up on it: the state is
      // looked at once that step is over.
      if (fs::exists(faults_ / "held")) {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(faults_ / "released"); }));
      }
    } else {
      r.done = command_.run(engine, paths_);
    }
    r.failures = ui.failures;
    r.tempsTold = ui.tempsTold;
    return r;
  }

  // The invariant after a run that ended with `r`, the state before being `before` and the
  // complete command's `complete`.
  void Check(const State& before, const State& complete, const Run& r, Fault fault) {
    const State after = Snap();
    const auto at = [](const State& s, const std::string& p) -> std::optional<std::string> {
      const auto it = s.find(p);
      return it == s.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::set<std::string> paths;
    for (const State* s : {&before, &complete, &after}) {
      for (const auto& e : *s) paths.insert(e.first);
    }
    for (const std::string& p : paths) {
      const auto a = at(after, p);
      if (a == at(before, p) || a == at(complete, p)) continue;
      const std::string name = fs::path(p).filename().string();
      if (a && !r.done && command_.alsoWhole.count(p) && command_.alsoWhole.at(p).count(*a)) continue;
      if (a && fault == Fault::kCut && inet::IsUploadTempName(name)) {
        ++leftovers_;
        continue;
      }
      // A temporary file the server would not give up, named to the user.
      if (a && !at(before, p) && inet::IsUploadTempName(name) && r.tempsTold.count(name)) continue;
      ADD_FAILURE() << p << ": " << (a ? "\"" + a->substr(0, 40) + "\"" : "missing")
                    << ", before: " << at(before, p).value_or("missing")
                    << ", complete: " << at(complete, p).value_or("missing");
    }
    // A local folder the complete command makes (a download's, a drop's) is there whole or not
    // at all: never a part of it under its name, which would read as the folder.
    for (const auto& [folder, bytes] : complete) {
      if (bytes != "<dir>" || folder.rfind("local/", 0) != 0 || at(before, folder) || !at(after, folder)) {
        continue;
      }
      for (const std::string& p : paths) {
        if (p.compare(0, folder.size() + 1, folder + "/") != 0) continue;
        const auto a = at(after, p);
        if (a == at(complete, p)) continue;
        if (a && !r.done && command_.alsoWhole.count(p) && command_.alsoWhole.at(p).count(*a)) continue;
        ADD_FAILURE() << folder << " is there, but not whole: " << p << " is "
                      << (a ? "\"" + a->substr(0, 40) + "\"" : "missing") << ", complete: "
                      << at(complete, p).value_or("missing");
      }
    }
    for (const auto& [from, to] : command_.moved) {
      for (const auto& [p, bytes] : before) {
        if (p.compare(0, from.size(), from) != 0 || bytes == "<dir>") continue;
        const std::string rest = p.substr(from.size());
        EXPECT_TRUE(at(after, p) == bytes || at(after, to + rest) == bytes) << p << " is lost";
      }
    }
    const bool completed = after == complete;
    const std::string name(command_.name);
    if (r.done) {
      EXPECT_TRUE(completed) << "reported done, but is not complete";
    } else if (completed && Cancels(fault) && name.rfind("Upload", 0) == 0 &&
               name.find("Folder") == std::string::npos) {
      // A file upload whose rename went out waits for it: a cancel then tells what was done.
      ADD_FAILURE() << "complete, but reported as not done";
    } else if (!completed) {
      // Not done: a cancel, or a failure the window was told of (a rename says it by its
      // answer alone).
      EXPECT_TRUE(Cancels(fault) || r.failures > 0 || std::string(command_.name).rfind("Rename", 0) == 0 ||
                  std::string(command_.name) == "NewFolder")
          << "failed without a word";
    }
  }

  // The invariant with another user's command, which alone leaves `theirs`, run meanwhile.
  void CheckTogether(const State& before, const State& complete, const State& theirs,
                     const Run& r) {
    const State after = Snap();
    const auto at = [](const State& s, const std::string& p) -> std::optional<std::string> {
      const auto it = s.find(p);
      return it == s.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::set<std::string> paths;
    for (const State* s : {&before, &complete, &theirs, &after}) {
      for (const auto& e : *s) paths.insert(e.first);
    }
    for (const std::string& p : paths) {
      const auto a = at(after, p);
      if (at(theirs, p) != at(before, p) && r.rivalDone) {
        // They were told done: their bytes stay, or this command's complete ones replaced them.
        if (a == at(theirs, p) || a == at(complete, p)) continue;
      } else if (a == at(before, p) || a == at(complete, p) || a == at(theirs, p)) {
        continue;
      }
      ADD_FAILURE() << p << ": " << (a ? "\"" + a->substr(0, 40) + "\"" : "missing")
                    << ", before: " << at(before, p).value_or("missing")
                    << ", this command's: " << at(complete, p).value_or("missing")
                    << ", the other user's: " << at(theirs, p).value_or("missing")
                    << (r.rivalDone ? " (told done)" : "");
    }
    for (const auto& [p, bytes] : complete) {
      // Reported done: its bytes are there, unless the other user's replaced them.
      if (r.done && at(before, p) != bytes) {
        EXPECT_TRUE(at(after, p) == bytes || at(after, p) == at(theirs, p))
            << p << ": reported done, but is not there";
      }
    }
  }

  Command command_;
  filedroptest::CabinetSite site_;
  fs::path faults_, pristine_;
  std::vector<std::pair<std::string, fs::path>> roots_;
  Paths paths_;
  int generation_ = 0;
  int leftovers_ = 0;
  std::atomic<int> serviceSteps_{0};  // the service's requests of this run so far
  int umask_ = -1;  // the process's umask while vsftpd serves
};

TEST_P(FaultDriver, EveryStepFailedInTurnLosesNothing) {
  const State before = Snap();
  const Run counted = RunOnce(Fault::kNone, 0, 0);
  const int ftpSteps = FtpSteps();
  const testsupport::FtpListing& l = GetParam().listing;
  const bool dots = GetParam().mode == testsupport::FtpServerMode::kVsftpd ||
                    l.mlsd || l.dotFiles != testsupport::FtpListing::DotFiles::kHiddenAlways;
  if (command_.completes && (dots || !command_.completesWithDotsOnly)) {
    ASSERT_TRUE(counted.done) << "the command does not complete without faults";
  } else {
    ASSERT_FALSE(counted.done) << "reported done where it could not be";
    ASSERT_GT(counted.failures, 0) << "failed without a word";
  }
  const State complete = Snap();
  Check(before, complete, counted, Fault::kNone);
  if (command_.expect) {
    command_.expect(before, complete, paths_, dots);
    if (HasFailure()) return;
  }
  const int serviceSteps = serviceSteps_;
  int runs = 0;
  // Moments that do not depend on how the FTP server behaves run on one kind of server: a
  // cancel while the clean-up after a failed step waits for its reply, and each failure of the
  // cabinet service's requests.
  if (std::string(GetParam().modeName) == "ShowsHidden") {
    for (int k = 1; k <= ftpSteps; ++k) {
      SCOPED_TRACE("a change at FTP step " + std::to_string(k) + " answered done and not made");
      const Run r = RunOnce(Fault::kLie, k, 0);
      Check(before, complete, r, Fault::kLie);
      ++runs;
      if (HasFailure()) return;
    }
    // A server that lies to every change from step k on, the clean-up of a caught lie included.
    for (int k = 1; std::string(command_.name).rfind("Upload", 0) == 0 && k <= ftpSteps; ++k) {
      SCOPED_TRACE("every change from FTP step " + std::to_string(k) + " on answered done and not made");
      const Run r = RunOnce(Fault::kLieOn, k, 0);
      Check(before, complete, r, Fault::kLieOn);
      ++runs;
      if (HasFailure()) return;
    }
    for (int k = 1; k < ftpSteps; ++k) {
      SCOPED_TRACE("cancel in the clean-up after a failure at FTP step " + std::to_string(k));
      const Run r = RunOnce(Fault::kCancelCleanup, k, 0);
      Check(before, complete, r, Fault::kCancelCleanup);
      ++runs;
      if (HasFailure()) return;
    }
    if (command_.rival) {
      // What the other user's command alone leaves.
      Restore();
      Plan(Fault::kNone, 0);
      {
        Ui ui;
        TransferEngine other(Site(), ui);
        ASSERT_TRUE(command_.rival(other, paths_));
      }
      const State theirs = Snap();
      // Step k waits while the other tool runs whole; then it is let go, or the tool is
      // cancelled first. Each name ends as it was, as this command or as the other one leaves
      // it, whole; what the other user was told is done stays unless this command's own
      // complete bytes replaced it.
      for (const Fault fault : {Fault::kHold, Fault::kCancel}) {
        for (int k = 1; k <= ftpSteps; ++k) {
          SCOPED_TRACE(std::string("another tool at FTP step ") + std::to_string(k) +
                       (fault == Fault::kCancel ? ", then a cancel" : ""));
          const Run r = RunOnce(fault, k, 0, 0, true);
          ++runs;
          CheckTogether(before, complete, theirs, r);
          if (HasFailure()) return;
        }
      }
    }
    for (const Fault fault : {Fault::kServiceFail, Fault::kServiceLost}) {
      for (int k = 1; k <= serviceSteps; ++k) {
        SCOPED_TRACE(std::string(NameOf(fault)) + " at service request " + std::to_string(k));
        const Run r = RunOnce(fault, 0, 0, k);
        Check(before, complete, r, fault);
        ++runs;
        if (HasFailure()) return;
      }
    }
  }
  for (const Fault fault : {Fault::kCancel, Fault::kFail, Fault::kCut}) {
    for (int k = 1; k <= ftpSteps; ++k) {
      SCOPED_TRACE(std::string(NameOf(fault)) + " at FTP step " + std::to_string(k));
      const Run r = RunOnce(fault, k, 0);
      Check(before, complete, r, fault);
      ++runs;
      if (HasFailure()) return;
    }
    if (fault == Fault::kCut) continue;
    for (int k = 1; k <= counted.localSteps; ++k) {
      SCOPED_TRACE(std::string(NameOf(fault)) + " at local step " + std::to_string(k));
      const Run r = RunOnce(fault, 0, k);
      Check(before, complete, r, fault);
      ++runs;
      if (HasFailure()) return;
    }
  }
  std::cout << "[          ] " << command_.name << ": " << ftpSteps << " FTP steps, "
            << counted.localSteps << " local steps, " << serviceSteps << " service requests, " << runs << " runs, " << leftovers_
            << " temporary files left by cut connections\n";
}

std::vector<Case> Cases() {
  using testsupport::FtpListing;
  std::vector<Case> out;
  // Behaviours of common servers.
  FtpListing hideRule, ignoresCase, dropsDots, late;
  hideRule.hide = {"keep*"};  // out of every listing, while other commands act on it
  ignoresCase.ignoreCase = true;
  dropsDots.trailingDots = true;
  late.lateMs = 300;
  const std::vector<Case> modes = {
      {0, FtpListing{}, "ShowsHidden"},
      // A server without MLSD whose LIST leaves dot-files out, "-a" or not.
      {0, FtpListing{FtpListing::DotFiles::kHiddenAlways, false}, "HidesHidden"},
      {0, hideRule, "HidesByARule"},
      {0, ignoresCase, "IgnoresCase"},
      {0, dropsDots, "DropsTrailingDots"},
      // Names kept as the bytes that travel: two codes of one character are two names.
      {0, FtpListing{}, "StoresBytes", testsupport::FtpServerMode::kWireNames},
      // vsftpd itself, with its default (dot-files out of a plain LIST) and force_dot_files. It
      // fails no step on purpose: each command runs whole, and fails at its local steps.
      {0, FtpListing{FtpListing::DotFiles::kHidden, false}, "VsftpdHidesHidden",
       testsupport::FtpServerMode::kVsftpd},
      {0, FtpListing{FtpListing::DotFiles::kShown, false}, "VsftpdShowsHidden",
       testsupport::FtpServerMode::kVsftpd},
  };
  for (size_t i = 0; i < Commands().size(); ++i) {
    const std::string name = Commands()[i].name;
    for (Case c : modes) {
      // Two names that read alike exist only where names are kept as bytes.
      if (name == "DownloadTwoNamesThatReadAlike" && c.mode == testsupport::FtpServerMode::kNormal) {
        continue;
      }
      c.command = i;
      out.push_back(c);
    }
  }
  // Every reply late: the commands of single files, whose steps are few (each run waits for
  // every reply).
  for (size_t i = 0; i < Commands().size(); ++i) {
    const std::string name = Commands()[i].name;
    if (name == "UploadNewFile" || name == "UploadOverAFile" || name == "DeleteFile" ||
        name == "Rename") {
      out.push_back({i, late, "AnswersLate"});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultDriver, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(Commands()[info.param.command].name) + "_" +
                                  info.param.modeName;
                         });

}  // namespace
