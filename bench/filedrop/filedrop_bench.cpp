// Listing a folder of 10,000 files in the server pane and in the local pane, against the curl
// command line listing the same FTP directory and `ls -l` on the same local folder, in one run.
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "documents/filedrop/rules.h"
#include "documents/filedrop/userdocument1.h"
#include "documents/filedrop/tests/fixture.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

double Seconds(const std::function<void()>& f, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  filedroptest::Site site;
  if (!site.Start("bench")) {
    std::fprintf(stderr, "the cabinet site did not start\n");
    return 1;
  }
  const int kFiles = 10000;
  const fs::path remote = site.share / "cabinet0001";
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "資料_%05d.txt", i);
    std::ofstream(remote / name) << std::string(i % 3000, 'x');
    std::ofstream(site.local / name) << std::string(i % 3000, 'x');
  }
  host::BrowserHost browser(site.PageAddress());
  filedrop::UserDocument1 doc(browser);
  doc.SetFtpPort(site.FtpPort());
  doc.resize(900, 600);
  if (!doc.UserDocument_Show()) return 1;
  doc.strServerDir = "/share/cabinet0001";
  doc.strCabinetPath = "cabinet0001";
  doc.strOpenFolderCD = "";

  const int rounds = 3;
  const double pane = Seconds([&] {
    doc.ListView1->clear();
    doc.SetServerList();
  }, rounds);
  const std::string url = "ftp://127.0.0.1:" + std::to_string(site.FtpPort()) + "/share/cabinet0001/";
  const double curl = Seconds([&] {
    testsupport::Run({"curl", "-s", "-P", "-", "-o", "/dev/null", url});
  }, rounds);
  const double local = Seconds([&] { doc.SetLocalList(); }, rounds);
  const double ls = Seconds([&] {
    testsupport::Run({"/bin/sh", "-c", "ls -l \"$0\" > /dev/null", site.local.string()});
  }, rounds);
  std::printf("server pane: %d items listed in %.3f s; curl LIST: %.3f s; ratio %.2f\n",
              doc.ListView1->topLevelItemCount(), pane, curl, pane / curl);
  std::printf("local pane:  %d items listed in %.3f s; ls -l: %.3f s; ratio %.2f\n",
              doc.ListView2->topLevelItemCount(), local, ls, local / ls);
  return 0;
}
