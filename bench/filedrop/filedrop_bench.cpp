// Listing a folder of 50,000 files in the server pane and one of 10,000 in the local pane,
// against the curl command line listing the same FTP directory (LIST alone) and `ls -l` on the
// same local folder; then upload, upload again over the same files, and download of 1,000 files
// (100 MB, mixed sizes, nested folders) and of 1,000 small files (4.6 MB, one folder, five
// rounds and their median) by the document, each from the click to the refreshed listing,
// against the curl command line moving the same files over one connection. The small files are
// also sent as 1,000 selected files of new names into a folder that is there (one that holds a
// file), against curl sending them into a directory that is there. One run, one machine.
//
// Sending costs more commands than curl by design: curl writes to the name in place, the
// document sends every file to a temporary name, asks the size held (and, for a name the listing
// showed free, whether the server holds that name by now) and renames it into place, so that a
// broken transfer never leaves a part under the real name nor harms a file there. To make up
// for the waits, a batch of many files goes over up to four connections side by side (curl
// uses one).
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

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

// Throughput ratios of one round against curl's (above 1: faster).
struct Ratios {
  double up = 0, replace = 0, down = 0, existing = 0;
};

// The key of the server pane's row that shows `text` (its code after the kind letter).
std::string ServerCodeOf(filedrop::UserDocument1& doc, const std::string& text) {
  for (int i = 0; i < doc.ListView1->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = doc.ListView1->topLevelItem(i);
    if (item->text(0).toStdString() == text) {
      return item->data(0, filedrop::kKeyRole).toString().toStdString().substr(1);
    }
  }
  return "";
}

// Sends a local folder `name` of `dirs` folders of `perDir` files (sizes by `sizeOf`) into the
// first cabinet with the document, from the click to the refreshed listing; sends it again over
// what it sent (every file replaced, the folder question answered "yes to all"), and fetches it
// back the same way. curl's command line moves the same files over one connection into the
// second cabinet, again over them, and back. Prints each way's throughput and its ratio to
// curl's.
Ratios Transfer(filedroptest::Site& site, filedrop::UserDocument1& doc, const std::string& tag,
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
  doc.frmDialog = [](const std::string&) { return filedrop::DuplicateAnswer::kYesToAll; };
  // The server pane shows the receiving folder, as it does when a user uploads into it.
  const auto upload = [&] {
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
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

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
  const auto curlUpload = [&] {
    auto t0 = std::chrono::steady_clock::now();
    testsupport::Run({"curl", "-s", "-P", "-", "--ftp-create-dirs", "-K", upConf.string()});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const double up = upload();
  const double curlUp = curlUpload();
  const double again = upload();
  const double curlAgain = curlUpload();

  // Selected files of new names into a folder that is there (a flat set only).
  double existing = 0, curlExisting = 0;
  if (dirs == 1) {
    // The folder: made by the document beforehand, holding one file.
    const fs::path selParent = site.work / ("sel-" + tag);
    const std::string folder = "既存" + tag;
    fs::create_directories(selParent / folder);
    std::ofstream(selParent / folder / "readme.txt") << "r";
    fs::create_directories(selParent / "files");
    for (const auto& [path, rel] : files) fs::copy_file(path, selParent / "files" / ("g" + rel));
    doc.strLocalDir = selParent.string();
    doc.ListView1->clear();
    doc.SetServerList();
    filedroptest::WaitIdle(doc);
    doc.SetLocalList();
    doc.ListView2->clearSelection();
    for (int i = 0; i < doc.ListView2->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = doc.ListView2->topLevelItem(i);
      item->setSelected(item->text(0).toStdString() == folder);
    }
    site.prompter.Then(host::MsgAnswer::Yes);
    doc.Command2_Click();
    filedroptest::WaitIdle(doc);
    const std::string code = ServerCodeOf(doc, folder);
    // Into it, as a user who opened it: the pane shows the folder, every file selected.
    doc.strServerDir = "/share/cabinet0001/" + code;
    doc.strOpenFolderCD = code;
    doc.strLocalDir = (selParent / "files").string();
    doc.ListView1->clear();
    doc.SetServerList();
    filedroptest::WaitIdle(doc);
    doc.SetLocalList();
    doc.ListView2->selectAll();
    auto t0 = std::chrono::steady_clock::now();
    doc.Command2_Click();
    filedroptest::WaitIdle(doc);
    existing = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (code.empty() || !fs::exists(site.share / "cabinet0001" / code / ("g" + files.back().second))) {
      std::printf("(the files did not arrive in the folder that was there)\n");
    }
    doc.strServerDir = "/share/cabinet0001";
    doc.strOpenFolderCD = "";

    const std::string there = "curl-" + tag + "-there";
    fs::create_directories(site.share / "cabinet0002" / there);
    std::ofstream(site.share / "cabinet0002" / there / "readme.txt") << "r";
    const fs::path conf = site.work / (tag + "-curl-there.conf");
    {
      std::ofstream c(conf);
      for (const auto& [path, rel] : files) {
        c << "upload-file = \"" << (selParent / "files" / ("g" + rel)).string() << "\"\nurl = \"ftp://127.0.0.1:"
          << site.FtpPort() << "/share/cabinet0002/" << there << "/g" << rel << "\"\n";
      }
    }
    t0 = std::chrono::steady_clock::now();
    testsupport::Run({"curl", "-s", "-P", "-", "-K", conf.string()});
    curlExisting = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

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
  auto t0 = std::chrono::steady_clock::now();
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
  std::printf("%s replace:  %zu files, %.1f MB in %.2f s (%.1f MB/s); curl %.2f s (%.1f MB/s); "
              "throughput ratio %.2f\n", tag.c_str(), files.size(), mb, again, mb / again,
              curlAgain, mb / curlAgain, curlAgain / again);
  if (existing > 0) {
    std::printf("%s into a folder that is there: %zu files, %.1f MB in %.2f s (%.1f MB/s); curl "
                "%.2f s (%.1f MB/s); throughput ratio %.2f\n", tag.c_str(), files.size(), mb,
                existing, mb / existing, curlExisting, mb / curlExisting, curlExisting / existing);
  }
  std::printf("%s download: %zu files, %.1f MB arrived in %.2f s (%.1f MB/s); curl %.2f s "
              "(%.1f MB/s); throughput ratio %.2f\n", tag.c_str(), count, got / 1e6, dn, mb / dn,
              curlDown, mb / curlDown, curlDown / dn);
  std::fflush(stdout);
  return {curlUp / up, curlAgain / again, curlDown / dn,
          existing > 0 ? curlExisting / existing : 0};
}

// Every file moves on a data connection of its own, and on loopback each one holds two local
// ports for a minute after it closes (TIME_WAIT). One round of 1,000 files eight ways takes about
// 16,000 of them: a round that starts with the ports nearly spent spends seconds looking for
// free ones, for curl and the document alike. So each round starts once enough ports are seen
// free again (or after two minutes, said so).
void WaitForFreePorts() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const auto waiting = [] {
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (fields >> slot >> local >> remote >> state && state == "06") ++count;
      }
    }
    return count;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (high - low + 1 - waiting() < 20000) {
    if (std::chrono::steady_clock::now() > until) {
      std::printf("(fewer than 20,000 local ports free; the round may be slowed)\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
    WaitForFreePorts();
    Transfer(site, doc, "large", "送信", 10, 100, [](int i) { return 1024 + (i * 7919LL) % (200 * 1024); });
  }
  // Rounds of their own (a new folder each), since one round of about half a second moves
  // with whatever else the machine does.
  const int kRounds = 5;
  std::vector<double> up, replace, down, existing;
  for (int round = 1; round <= kRounds; ++round) {
    WaitForFreePorts();
    const std::string n = std::to_string(round);
    const Ratios r = Transfer(site, doc, "small" + n, "小さなファイル" + n, 1, 1000,
                              [](int i) { return 1024 + (i * 7919LL) % (7 * 1024 + 1); });
    up.push_back(r.up);
    replace.push_back(r.replace);
    down.push_back(r.down);
    existing.push_back(r.existing);
  }
  std::printf("small, median of %d rounds: upload %.2f, replace %.2f, into a folder that is "
              "there %.2f, download %.2f of curl's throughput\n", kRounds, Median(up),
              Median(replace), Median(existing), Median(down));
  return 0;
}
