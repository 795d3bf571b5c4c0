// Listing a folder of 50,000 files in the server pane and one of 10,000 in the local pane,
// against the curl command line listing the same FTP directory (LIST alone) and `ls -l` on the
// same local folder; then upload and download of 1,000 files (100 MB, mixed sizes, nested
// folders) and of 1,000 small files (4.6 MB, one folder) by the document, each from the click to
// the refreshed listing, against the curl command line moving the same files over one
// connection. One run, one machine.
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "documents/filedrop/rules.h"
#include "platform/host/prompter.h"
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

// Sends a local folder `name` of `dirs` folders of `perDir` files (sizes by `sizeOf`) into the
// first cabinet with the document, from the click to the refreshed listing, and fetches it back
// the same way; curl's command line moves the same files over one connection into the second
// cabinet and back. Prints both ways' throughput and its ratio to curl's (above 1: faster).
void Transfer(filedroptest::Site& site, filedrop::UserDocument1& doc, const std::string& tag,
              const std::string& name, int dirs, int perDir,
              const std::function<int64_t(int)>& sizeOf) {
  const fs::path upParent = site.work / ("up-" + tag);
  const fs::path tree = upParent / name;
  std::vector<std::pair<fs::path, std::string>> files;  // local path, path below the tree
  int64_t total = 0;
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = dirs == 1 ? "" : "d" + std::to_string(d) + "/sub/";
    fs::create_directories(tree / dir);
    for (int f = 0; f < perDir; ++f) {
      const int64_t size = sizeOf(d * perDir + f);
      const std::string rel = dir + "f" + std::to_string(f) + ".bin";
      std::ofstream(tree / rel, std::ios::binary) << std::string(size, static_cast<char>('a' + f % 26));
      files.push_back({tree / rel, rel});
      total += size;
    }
  }
  const std::string curlDir = "curl-" + tag;
  fs::create_directories(site.share / "cabinet0002" / curlDir);
  doc.strServerDir = "/share/cabinet0001";
  doc.strCabinetPath = "cabinet0001";
  doc.strCabinetRight = "Z";
  doc.strLocalDir = upParent.string();
  // The server pane shows the receiving folder, as it does when a user uploads into it.
  doc.ListView1->clear();
  doc.SetServerList();
  filedroptest::WaitIdle(doc);
  doc.SetLocalList();
  doc.ListView2->clearSelection();
  doc.ListView2->topLevelItem(0)->setSelected(true);
  site.prompter.Then(host::MsgAnswer::Yes);
  auto t0 = std::chrono::steady_clock::now();
  doc.Command2_Click();
  filedroptest::WaitIdle(doc);
  const double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const std::string base =
      "ftp://127.0.0.1:" + std::to_string(site.FtpPort()) + "/share/cabinet0002/" + curlDir + "/";
  const fs::path upConf = site.work / (tag + "-curl-up.conf");
  const fs::path downConf = site.work / (tag + "-curl-down.conf");
  {
    std::ofstream upc(upConf), downc(downConf);
    for (const auto& [path, rel] : files) {
      upc << "upload-file = \"" << path.string() << "\"\nurl = \"" << base << rel << "\"\n";
      downc << "url = \"" << base << rel << "\"\noutput = \""
            << (site.work / ("curl-down-" + tag) / rel).string() << "\"\n";
    }
  }
  t0 = std::chrono::steady_clock::now();
  testsupport::Run({"curl", "-s", "-P", "-", "--ftp-create-dirs", "-K", upConf.string()});
  const double curlUp = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const fs::path down = site.work / ("down-" + tag);
  fs::create_directories(down);
  doc.strLocalDir = down.string();
  doc.ListView1->clear();
  doc.SetServerList();
  filedroptest::WaitIdle(doc);
  for (int i = 0; i < doc.ListView1->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = doc.ListView1->topLevelItem(i);
    item->setSelected(item->text(0).toStdString() == name);
  }
  t0 = std::chrono::steady_clock::now();
  doc.Command3_Click();
  filedroptest::WaitIdle(doc);
  const double dn = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t0 = std::chrono::steady_clock::now();
  testsupport::Run({"curl", "-s", "-P", "-", "--create-dirs", "-K", downConf.string()});
  const double curlDown = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  int64_t got = 0;
  size_t count = 0;
  for (auto& e : fs::recursive_directory_iterator(down)) {
    if (e.is_regular_file()) {
      got += e.file_size();
      ++count;
    }
  }
  const double mb = total / 1e6;
  std::printf("%s upload:   %zu files, %.1f MB in %.2f s (%.1f MB/s); curl %.2f s (%.1f MB/s); "
              "throughput ratio %.2f\n", tag.c_str(), files.size(), mb, up, mb / up, curlUp,
              mb / curlUp, curlUp / up);
  std::printf("%s download: %zu files, %.1f MB arrived in %.2f s (%.1f MB/s); curl %.2f s "
              "(%.1f MB/s); throughput ratio %.2f\n", tag.c_str(), count, got / 1e6, dn, mb / dn,
              curlDown, mb / curlDown, curlDown / dn);
}

}  // namespace

int main(int argc, char** argv) {
  // --transfers-only: the upload and download alone (the listings take most of the set-up);
  // --small-files: the 1,000 small files alone.
  const std::string option = argc > 1 ? argv[1] : "";
  const bool smallOnly = option == "--small-files";
  const bool transfersOnly = option == "--transfers-only" || smallOnly;
  filedroptest::Site site;
  if (!site.Start("bench")) {
    std::fprintf(stderr, "the cabinet site did not start\n");
    return 1;
  }
  const int kServerFiles = transfersOnly ? 0 : 50000, kLocalFiles = transfersOnly ? 0 : 10000;
  // The big listing lives in a cabinet of its own, so the transfers' refreshes stay small.
  const fs::path remote = site.share / "cabinet0003";
  for (int i = 0; i < kServerFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "資料_%05d.txt", i);
    std::ofstream(remote / name) << std::string(i % 3000, 'x');
    if (i < kLocalFiles) std::ofstream(site.local / name) << std::string(i % 3000, 'x');
  }
  host::BrowserHost browser(site.PageAddress());
  filedrop::UserDocument1 doc(browser);
  doc.SetFtpPort(site.FtpPort());
  doc.resize(900, 600);
  if (!doc.UserDocument_Show()) return 1;
  filedroptest::WaitIdle(doc);
  doc.strServerDir = "/share/cabinet0003";
  doc.strCabinetPath = "cabinet0003";
  doc.strOpenFolderCD = "";

  if (!transfersOnly) {
    const int rounds = 3;
    const double pane = Seconds([&] {
      doc.ListView1->clear();
      doc.SetServerList();
      filedroptest::WaitIdle(doc);
    }, rounds);
    const std::string url = "ftp://127.0.0.1:" + std::to_string(site.FtpPort()) + "/share/cabinet0003/";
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
  }

  // Transfers: 10 folders of 100 files, sizes from 1 KB to about 200 KB, 100 MB in all; then
  // one folder of 1,000 small files (1 to 8 KB, about 4.6 MB), where the time per file counts.
  if (!smallOnly) {
    Transfer(site, doc, "large", "送信", 10, 100, [](int i) { return 1024 + (i * 7919LL) % (200 * 1024); });
  }
  Transfer(site, doc, "small", "小さなファイル", 1, 1000,
           [](int i) { return 1024 + (i * 7919LL) % (7 * 1024 + 1); });
  return 0;
}
