// The cabinet service's register (create) and delete, run once to count their steps (each
// directory made or removed, each file removed, each rewrite of the data file), then again for
// every step k: failing at k (as on a full or read-only disk) and with the service killed right
// after k (and before the first step). A request that did not answer OK is sent again, as a
// client would, to the service started again from its files. After each run:
//   - every registered folder has its directory, holding only files that were its own;
//   - a failed delete answered an error and kept the folder registered;
//   - the request's change is there, and a folder created afterwards gets a code never handed
//     out before and an empty directory.
// The steps are counted by the file functions of this program itself (it defines them, and
// passes every call on); a killed run is a child process that ends at the step.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>

#include "platform/text/encoding.h"
#include "standins/cabinet.h"
#include "tests/support/testdb.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKilledStatus = 9;

bool g_armed = false;
int g_steps = 0;
int g_at = 0;
std::string g_mode;

// One step: false (errno set) when it is to fail; the process ends before it when the service
// is to be killed before it.
bool StepGoesOn() {
  if (!g_armed) return true;
  ++g_steps;
  if (g_steps != g_at) return true;
  if (g_mode == "fail") {
    errno = EACCES;
    return false;
  }
  if (g_mode == "killbefore") ::_exit(kKilledStatus);
  return true;
}
// After a step made: the process ends when the service is to be killed right after it.
int StepMade(int result) {
  if (g_armed && g_steps == g_at && g_mode == "killafter") ::_exit(kKilledStatus);
  return result;
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int rename(const char* a, const char* b) {
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  if (!StepGoesOn()) return -1;
  return StepMade(next(a, b));
}
int mkdir(const char* p, mode_t m) {
  static auto next = Next<int (*)(const char*, mode_t)>("mkdir");
  if (!StepGoesOn()) return -1;
  return StepMade(next(p, m));
}
int remove(const char* p) {
  static auto next = Next<int (*)(const char*)>("remove");
  if (!StepGoesOn()) return -1;
  return StepMade(next(p));
}
int unlink(const char* p) {
  static auto next = Next<int (*)(const char*)>("unlink");
  if (!StepGoesOn()) return -1;
  return StepMade(next(p));
}
int unlinkat(int fd, const char* p, int flags) {
  static auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  if (!StepGoesOn()) return -1;
  return StepMade(next(fd, p, flags));
}
int rmdir(const char* p) {
  static auto next = Next<int (*)(const char*)>("rmdir");
  if (!StepGoesOn()) return -1;
  return StepMade(next(p));
}
}

namespace {

const char kA[] = "000100001";  // a folder with a file and a sub-folder
const char kB[] = "000100002";  // the sub-folder, with a file of its own

class CabinetFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = dir_.path() + "/www/asp/folder2/VB/DROPSRV";
    root_ = dir_.path() + "/ftp/share";
    fs::create_directories(page_);
    std::ofstream(page_ + "/CABINET.ini")
        << "SV_ADDRESS=127.0.0.1:8080\nSV_FOLDER=/share\nCABINET_ROOT=" << root_ << "\n";
  }
  // Each run starts from the same files: the codes handed out are those of the run.
  void Reset() {
    handedOut_ = {kA, kB};
    fs::remove_all(root_);
    fs::create_directories(root_ + "/cabinet0001/" + kA + "/" + kB);
    std::ofstream(root_ + "/cabinet0001/" + kA + "/hyouka.txt") << "A";
    std::ofstream(root_ + "/cabinet0001/" + kA + "/" + kB + "/b.txt") << "B";
    std::ofstream(page_ + "/cabinet.dat", std::ios::trunc)
        << "CABINET\t0001\t総務課\t/share/cabinet0001\nRIGHT\t0001\tadmin\tZ\n"
        << "FOLDER\t" << kA << "\t0001\t999999999\t評価\t20260101\t120000\n"
        << "FOLDER\t" << kB << "\t0001\t" << kA << "\t下\t20260101\t120000\n";
    Restart();
  }
  // The service started again on its files.
  void Restart() {
    cabinet::Settings s;
    std::string err;
    ASSERT_TRUE(cabinet::LoadSettings(page_, s, err)) << err;
    store_ = std::make_unique<cabinet::Store>(s);
    ASSERT_TRUE(store_->Load(err)) << err;
  }
  std::string Ask(const std::string& query) {
    pageengine::RequestObject r("GET", cabinet::kCabinetPagePath, query, {}, "127.0.0.1");
    return store_->Handle("admin", r);
  }
  // The request in a child process armed with the fault: "KILLED" when it ended at the step.
  // The service is then started again on its files.
  std::string AskAndKill(const std::string& query) {
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_armed = true;
      Ask(query);
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    Restart();
    return WIFEXITED(status) && WEXITSTATUS(status) == kKilledStatus ? "KILLED" : "not killed";
  }
  std::string DirOf(const cabinet::Folder& f) {
    std::string path = root_ + "/cabinet0001";
    std::vector<std::string> chain;
    for (const cabinet::Folder* at = &f; at;) {
      chain.insert(chain.begin(), at->code);
      const cabinet::Folder* up = nullptr;
      for (const auto& g : folders_) {
        if (g.code == at->parent) up = &g;
      }
      at = up;
    }
    for (const auto& c : chain) path += "/" + c;
    return path;
  }
  bool Registered(const std::string& code) {
    for (const auto& f : store_->Folders()) {
      if (f.code == code) return true;
    }
    return false;
  }
  void ExpectSound(const std::string& what) {
    folders_ = store_->Folders();
    for (const auto& f : folders_) {
      const std::string dir = DirOf(f);
      EXPECT_TRUE(fs::is_directory(dir)) << what << ": " << f.code << " has no directory";
      std::set<std::string> own;
      if (f.code == kA) own = {"hyouka.txt", kB};
      if (f.code == kB) own = {"b.txt"};
      for (const auto& child : store_->Folders()) {
        if (child.parent == f.code) own.insert(child.code);
      }
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        EXPECT_TRUE(own.count(e.path().filename().string()))
            << what << ": " << f.code << " holds " << e.path().filename();
      }
    }
    // A folder made now gets a code never handed out and a directory of its own.
    const std::string code = Ask(Create("確認"));
    ASSERT_EQ(code.size(), 9u) << what << ": " << code;
    EXPECT_FALSE(handedOut_.count(code)) << what << ": " << code << " handed out again";
    EXPECT_TRUE(fs::is_empty(root_ + "/cabinet0001/" + code)) << what;
  }
  static std::string Create(const std::string& name) {
    return "ReqNo=10&Kbn=3&sel_cab_cd=0001&sel_fol_cd=&sel_fol_tree=&open_cab_cd=0001"
           "&open_fol_cd=&cre_fol_cd=&cre_fol_nm=" +
           text::PercentEncode(text::Utf8ToCp932(name), text::kAsciiAlnum) +
           "&cre_cab_cd=0001&cre_joi_cd=999999999&cre_joi_tree=&reg_cab_cd=0001";
  }
  static std::string Delete(const std::string& code) {
    return "ReqNo=10&Kbn=1&sel_cab_cd=0001&sel_fol_cd=" + code + "&sel_fol_tree=" + code +
           "&open_cab_cd=0001&open_fol_cd=" + code + "&cre_fol_cd=" + code +
           "&cre_fol_nm=&cre_cab_cd=0001&cre_joi_cd=999999999&cre_joi_tree=&reg_cab_cd=0001";
  }

  // One request with every fault at every step; `done` tells that its change is there.
  void Drive(const std::string& name, const std::string& query,
             const std::function<bool()>& done) {
    Reset();
    g_at = 0;
    g_steps = 0;
    g_armed = true;
    const std::string reply = Ask(query);
    g_armed = false;
    const int steps = g_steps;
    ASSERT_NE(reply.rfind("ERROR:", 0), 0u) << name << ": " << reply;
    if (reply.size() == 9) handedOut_.insert(reply);
    EXPECT_TRUE(done()) << name;
    ExpectSound(name);
    for (int k = 1; k <= steps; ++k) {
      for (const char* mode : {"fail", "killafter", "killbefore"}) {
        if (std::string(mode) == "killbefore" && k > 1) continue;
        const std::string what = name + ", step " + std::to_string(k) + " " + mode;
        Reset();
        g_steps = 0;
        g_at = k;
        g_mode = mode;
        std::string first;
        if (g_mode == "fail") {
          g_armed = true;
          first = Ask(query);
          g_armed = false;
        } else {
          first = AskAndKill(query);
          EXPECT_EQ(first, "KILLED") << what;
        }
        if (first.size() == 9) handedOut_.insert(first);
        if (first.rfind("ERROR:", 0) == 0 && query.find("Kbn=1") != std::string::npos) {
          EXPECT_TRUE(Registered(kA)) << what << ": a failed delete unregistered the folder";
        }
        if (first == "KILLED" || first.rfind("ERROR:", 0) == 0) {
          const std::string again = Ask(query);
          if (again.size() == 9) handedOut_.insert(again);
        }
        EXPECT_TRUE(done()) << what << ": first " << first;
        ExpectSound(what);
      }
    }
    std::cout << name << ": " << steps << " steps" << std::endl;
  }

  testsupport::TempDir dir_;
  std::string page_, root_;
  std::unique_ptr<cabinet::Store> store_;
  std::vector<cabinet::Folder> folders_;
  std::set<std::string> handedOut_;
};

TEST_F(CabinetFaultTest, RegisterAndDeleteWithEveryStepFailedOrKilled) {
  Drive("register", Create("新"), [&] {
    int n = 0;
    for (const auto& f : store_->Folders()) n += f.name == "新";
    return n == 1;
  });
  Drive("delete", Delete(kA), [&] {
    return !Registered(kA) && !Registered(kB) && !fs::exists(root_ + "/cabinet0001/" + kA);
  });
}

}  // namespace
