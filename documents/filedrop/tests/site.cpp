/*
 * Builds a throwaway cabinet site for a test: a work folder with web pages, share and local
 * folder, a page engine serving the cabinet service on its own thread, an FTP server over the same
 * share, and a logged-in browser session. Start lays out the files, then starts the service, FTP
 * and the session in that order, since Login needs the port that StartService finds out. Stop
 * takes them down and the destructor also deletes the folder. Free functions at the end read,
 * write and compare files.
 */
#include "site.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/inet/http.h"
#include "standins/cabinet.h"

namespace fs = std::filesystem;

namespace filedroptest {

bool CabinetSite::Start(const std::string& name) {
  const char* base = std::getenv("ORGTEST_WORK_DIR");
  // The test's name and the process id keep tests that run at the same time in separate folders.
  work = fs::path(base ? base : fs::temp_directory_path().string()) /
         ("filedrop-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(work);
  www = work / "www";
  share = work / "ftp" / "share";
  local = work / "local";
  const fs::path page = www / "asp/folder2/VB/DROPSRV";
  fs::create_directories(page);
  fs::create_directories(local);
  for (const char* c : {"cabinet0001", "cabinet0002", "cabinet0003"}) fs::create_directories(share / c);
  fs::create_directories(share / "cabinet0002" / "locked");
  std::ofstream(page / "cabinet.dat")
      << "CABINET\t0001\t総務課\t/share/cabinet0001\nRIGHT\t0001\tadmin\tZ\n"
         "CABINET\t0002\t企画課\t/share/cabinet0002\nRIGHT\t0002\tadmin\tW\n"
         "CABINET\t0003\t全庁\t/share/cabinet0003\nRIGHT\t0003\t*\tR\n";
  if (!StartService()) return false;
  // Handed over before the server starts.
  ftp_.faults = ftpFaults;
  if (!ftp_.Start((work / "ftp").string(), {"share/cabinet0002/locked"}, ftpMode,
                  ftpListing)) {
    ADD_FAILURE() << "FTP server did not start";
    return false;
  }
  return Login("admin");
}

bool CabinetSite::StartService() {
  const fs::path page = www / "asp/folder2/VB/DROPSRV";
  // The engine binds first, on a port of the kernel's choosing (no other test can hold it); the
  // service's settings then name that port.
  pageengine::EngineConfig ec;
  ec.documentRoot = www.string();
  ec.port = 0;
  ec.threads = 2;
  engine_ = std::make_unique<pageengine::Engine>(ec);
  std::string err;
  if (!engine_->Bind(err)) {
    ADD_FAILURE() << "bind: " << err;
    return false;
  }
  httpPort_ = engine_->Port();
  // Written on each start, because a restart may get another port, and before the service is
  // registered.
  std::ofstream(page / "CABINET.ini")
      << "SV_ADDRESS=127.0.0.1:" << httpPort_ << "\nSV_FOLDER=/share\nCABINET_ROOT="
      << share.string() << "\nMAINFORM_BACK_COLOR=E0F0F0\nLOCAL_LISTVIEW_COLOR=F0FFFF\n";
  // The first start saves the cabinet data; later ones put the saved copy back, so changes made
  // through the service are undone.
  if (fs::exists(page / "cabinet.dat.start")) {
    fs::copy_file(page / "cabinet.dat.start", page / "cabinet.dat",
                  fs::copy_options::overwrite_existing);
  } else {
    fs::copy_file(page / "cabinet.dat", page / "cabinet.dat.start");
  }
  if (!cabinet::RegisterIfConfigured(*engine_, ec.documentRoot, err)) {
    ADD_FAILURE() << "cabinet service: " << err;
    return false;
  }
  // Accepts any user name with this one password and uses the name as the id.
  engine_->SetLoginCheck([](const std::string& user, const std::string& password, std::string& id,
                            std::string&) {
    if (password != "secret") return pageengine::LoginResult::Rejected;
    id = user;
    return pageengine::LoginResult::Accepted;
  });
  thread_ = std::thread([this] { engine_->Run(); });
  return true;
}

void CabinetSite::StopService() {
  if (engine_) {
    // Run has to return and the thread be joined before the engine is destroyed, as the thread is
    // still using it.
    engine_->Stop();
    if (thread_.joinable()) thread_.join();
    engine_.reset();
  }
}

// Makes the current cabinet data the state that later starts return to.
void CabinetSite::KeepServiceState() {
  const fs::path page = www / "asp/folder2/VB/DROPSRV";
  fs::copy_file(page / "cabinet.dat", page / "cabinet.dat.start",
                fs::copy_options::overwrite_existing);
}

// The FTP server keeps running. The HTTP port may change, so addresses taken earlier no longer
// hold.
bool CabinetSite::ResetService() {
  StopService();
  return StartService() && Login("admin");
}

bool CabinetSite::Login(const std::string& user) {
  auto session = std::make_shared<inet::Session>("127.0.0.1", httpPort_);
  std::string err;
  if (!session->Login(user, "secret", err)) {
    ADD_FAILURE() << "login: " << err;
    return false;
  }
  inet::SetBrowserSession(session);
  return true;
}

std::string CabinetSite::HostName() const { return "127.0.0.1:" + std::to_string(httpPort_); }

std::string CabinetSite::PageAddress() const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + "/asp/folder2/filedrop.vbd";
}

void CabinetSite::Stop() {
  StopService();
  ftp_.Stop();
  inet::SetBrowserSession(nullptr);
}

CabinetSite::~CabinetSite() {
  // In a destructor this reaches CabinetSite::Stop, not an override, so a derived class must undo
  // its own part in its own destructor.
  Stop();
  if (!std::getenv("ORGTEST_KEEP_WORK")) {
    // With an error code a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(work, ec);
  }
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Maps each relative path to a file's content, "<dir>" or a link's target, so two equal maps mean
// the same tree. A folder that cannot be opened gives an empty map.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    // Tested first, because is_directory follows links.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadAll(it->path());
    }
  }
  return out;
}

fs::path OtherFileSystem(const fs::path& near, const std::string& name, std::string& why) {
  constexpr long kTmpfsMagic = 0x01021994;
  const fs::path shm = "/dev/shm";
  struct statfs sfs {};
  struct stat a {}, b {};
  if (::statfs(shm.c_str(), &sfs) != 0 || static_cast<long>(sfs.f_type) != kTmpfsMagic) {
    why = "/dev/shm is no tmpfs here";
    return {};
  }
  // Different device numbers mean that a rename between the two places cannot work.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(near.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    why = "/dev/shm is not a file system of its own here";
    return {};
  }
  const fs::path dir = shm / (name + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!fs::create_directories(dir, ec)) {
    why = "cannot make a folder in /dev/shm: " + ec.message();
    return {};
  }
  return dir;
}

}  // namespace filedroptest
