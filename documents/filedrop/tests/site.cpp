#include "site.h"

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
  std::ofstream(page / "CABINET.ini")
      << "SV_ADDRESS=127.0.0.1:" << httpPort_ << "\nSV_FOLDER=/share\nCABINET_ROOT="
      << share.string() << "\nMAINFORM_BACK_COLOR=E0F0F0\nLOCAL_LISTVIEW_COLOR=F0FFFF\n";
  std::ofstream(page / "cabinet.dat")
      << "CABINET\t0001\t総務課\t/share/cabinet0001\nRIGHT\t0001\tadmin\tZ\n"
         "CABINET\t0002\t企画課\t/share/cabinet0002\nRIGHT\t0002\tadmin\tW\n"
         "CABINET\t0003\t全庁\t/share/cabinet0003\nRIGHT\t0003\t*\tR\n";
  if (!cabinet::RegisterIfConfigured(*engine_, ec.documentRoot, err)) {
    ADD_FAILURE() << "cabinet service: " << err;
    return false;
  }
  engine_->SetLoginCheck([](const std::string& user, const std::string& password, std::string& id,
                            std::string&) {
    if (password != "secret") return pageengine::LoginResult::Rejected;
    id = user;
    return pageengine::LoginResult::Accepted;
  });
  thread_ = std::thread([this] { engine_->Run(); });
  if (!ftp_.Start((work / "ftp").string(), {"share/cabinet0002/locked"}, ftpMode,
                  ftpListing)) {
    ADD_FAILURE() << "FTP server did not start";
    return false;
  }
  return Login("admin");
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
  if (engine_) {
    engine_->Stop();
    if (thread_.joinable()) thread_.join();
    engine_.reset();
  }
  ftp_.Stop();
  inet::SetBrowserSession(nullptr);
}

CabinetSite::~CabinetSite() {
  Stop();
  if (!std::getenv("ORGTEST_KEEP_WORK")) {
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

}  // namespace filedroptest
