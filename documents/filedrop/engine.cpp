#include "documents/filedrop/engine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "documents/common/transport.h"
#include "documents/filedrop/rules.h"
#include "platform/inet/http.h"
#include "platform/text/text.h"

namespace filedrop {
namespace {

// Lists the connection's current folder into entries; an empty folder lists nothing. A folder
// that cannot be listed (a timeout, a lost connection, a limit hit) is a failure, with the
// connection's error.
[[nodiscard]] bool ListHere(inet::FtpConnection& conn, std::vector<inet::FtpFindData>& entries) {
  return conn.FindFiles("", entries) || conn.LastError() == inet::kErrNoMoreFiles;
}

// The server pane's listing: a folder the server refuses to enter (it is gone, or not a folder)
// lists nothing, as an empty one does.
[[nodiscard]] bool ListFolder(inet::FtpConnection& conn, const std::string& dir,
                              std::vector<inet::FtpFindData>& entries) {
  if (!conn.SetCurrentDirectory(dir)) {
    return conn.LastError() == inet::kErrExtended || conn.LastError() == inet::kErrInvalidName;
  }
  return ListHere(conn, entries);
}

namespace fs = std::filesystem;

// The name by which a command acts on a listed entry: its text where the text's plain CP932
// form is its bytes, else its bytes themselves (inet::ByteName), so that two names that read
// alike never stand for one file.
std::string OwnName(const inet::FtpFindData& e) {
  return e.rawName.empty() || text::Utf8ToCp932(e.name) == e.rawName ? e.name
                                                                      : inet::ByteName(e.rawName);
}

inet::FtpSessionOptions WithCancel(inet::FtpSessionOptions options,
                                   std::shared_ptr<const std::atomic<bool>> cancelled) {
  options.cancelled = std::move(cancelled);
  return options;
}

// A batch of many small files spends most of its time waiting for the server's replies, one
// command at a time; a few connections side by side keep the server busy. Each one must carry
// enough files to be worth its login.
constexpr size_t kMaxUploadConnections = 4;
constexpr size_t kFilesPerUploadConnection = 16;

// The FTP layer's number for a local failure.
int LocalError(int err) {
  switch (err) {
    case ENAMETOOLONG: return inet::kErrNameTooLong;
    case ENOSPC: return inet::kErrDiskFull;
    case EEXIST: return inet::kErrFileExists;
    case ENOENT: return inet::kErrFileNotFound;
    default: return inet::kErrAccessDenied;
  }
}

constexpr std::string_view kLocalTempPrefix = ".part-";

}  // namespace

bool IsLocalTempName(std::string_view name) {
  if (name.size() != kLocalTempPrefix.size() + 6 ||
      name.substr(0, kLocalTempPrefix.size()) != kLocalTempPrefix) {
    return false;
  }
  return std::all_of(name.begin() + kLocalTempPrefix.size(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool ListLocal(const std::string& dir, std::vector<LocalEntry>& out,
               std::vector<std::string>* others) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  std::error_code rootEc;
  const fs::path root = fs::canonical(dir, rootEc);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    const fs::file_status ls = e.symlink_status(sec);
    if (fs::is_symlink(ls)) {
      // A link is taken only when it leads to a file inside the folder being sent; a linked
      // folder is never followed (the tree could leave itself or loop). Any other link (to a
      // folder, out of the folder, leading nowhere) is left out as a named pipe is, and named
      // with those, so that the user learns what was not sent.
      std::error_code cec;
      const fs::path target = fs::canonical(e.path(), cec);
      const std::string t = target.string(), r = root.string() + "/";
      if (!cec && !rootEc && fs::is_regular_file(target, cec) && t.compare(0, r.size(), r) == 0) {
        out.push_back({e.path().filename().string(), false});
      } else if (others) {
        others->push_back(e.path().filename().string());
      }
    } else if (fs::is_directory(ls)) {
      out.push_back({e.path().filename().string(), true});
    } else if (fs::is_regular_file(ls)) {
      out.push_back({e.path().filename().string(), false});
    } else if (others) {
      others->push_back(e.path().filename().string());
    }
  }
  return true;
}

TransferEngine::TransferEngine(TransferSite site, EngineUi& ui)
    : site_(std::move(site)),
      ui_(ui),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      session_(WithCancel(site_.ftp, cancelled_)) {}

std::string TransferEngine::Request(const std::string& query) {
  // A cancel ends a request that waits for the service, and sends none after it: a listing of
  // many pages stops between them.
  inet::HttpCancelScope scope(cancelled_);
  return docs::GetRequestData(site_.hostName, site_.requestASP, query, "");
}

std::string TransferEngine::CabinetCode() const { return Last(site_.cabinetPath, 4); }

std::string TransferEngine::FolderInfo(const std::string& code) {
  return Request("ReqNo=11&cab_cd=" + CabinetCode() + "&fol_cd=" + code);
}

// A folder's new name follows the rule of every new server name: a name that a listing would
// hide is refused (no reply) before the service is asked.
std::string TransferEngine::CreateFolder(const std::string& tree, const std::string& name) {
  if (!inet::IsNewName(name)) return "";
  return Request(CreateFolderQuery(CabinetCode(), tree, docs::UrlEncode(name)));
}

std::string TransferEngine::RenameFolder(const std::string& tree, const std::string& code,
                                         const std::string& name, const std::string& ymd,
                                         const std::string& hms) {
  if (!inet::IsNewName(name)) return "";
  return Request(RenameFolderQuery(CabinetCode(), tree, code, docs::UrlEncode(name), ymd, hms));
}

bool TransferEngine::Open(std::unique_ptr<inet::FtpConnection>& conn) {
  conn = std::make_unique<inet::FtpConnection>();
  if (Cancelled() || !conn->Connect(session_, HostPart(site_.hostName))) {
    conn.reset();
    return false;
  }
  if (!site_.listedDir.empty()) conn->RememberListing(site_.listedDir, site_.listed);
  return true;
}

TransferEngine::Outcome TransferEngine::OpenIn(std::unique_ptr<inet::FtpConnection>& conn,
                                               const std::string& serverDir) {
  if (!Open(conn)) {
    if (Cancelled()) return Outcome::kCancelled;
    ui_.Failed(Failure(Failure::kNoFtpConnection));
    return Outcome::kNoConnection;
  }
  if (serverDir.empty() || !Enter(*conn, serverDir, "")) return Outcome::kStopped;
  return Outcome::kDone;
}

bool TransferEngine::Enter(inet::FtpConnection& conn, const std::string& dir,
                           const std::string& shown) {
  if (conn.SetCurrentDirectory(dir)) return true;
  if (!Cancelled() && !lost_) {
    ui_.Failed(Failure(Failure::kFolderGone, shown, !shown.empty(), conn.LastError(),
                       conn.LastResponse()));
  }
  lost_ = true;
  return false;
}

TransferEngine::Outcome TransferEngine::Ended(bool failed) const {
  if (Cancelled()) return Outcome::kCancelled;
  if (lost_) return Outcome::kStopped;
  return failed ? Outcome::kFailed : Outcome::kDone;
}

std::string TransferEngine::SubFolders(const std::string& code,
                                       std::vector<std::vector<std::string>>& rows) {
  const std::string where = "&open_cab_cd=" + CabinetCode() + "&open_fol_cd=" + Last(code, 5);
  return PagedRows([this](const std::string& q) { return Request(q); }, "ReqNo=33" + where,
                   "ReqNo=43" + where, 2, rows);
}

std::string TransferEngine::RealPath(const std::string& path) const {
  if (!building_ || building_->made.empty()) return path;
  const std::string interim = building_->made.front().to.string();
  if (path.compare(0, interim.size(), interim) != 0) return path;
  if (path.size() > interim.size() && path[interim.size()] != '/') return path;
  return building_->to.string() + path.substr(interim.size());
}

std::string TransferEngine::Shown(const std::string& local) const {
  const std::string path = RealPath(local);
  if (!base_.empty() && path.compare(0, base_.size(), base_) == 0) {
    std::string rest = path.substr(base_.size());
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (!rest.empty()) return rest;
  }
  return fs::path(path).filename().string();
}

void TransferEngine::ItemFailed(const std::string& shown, bool nested, int error,
                                const std::string& reply) {
  // A cancelled command tells nothing more: the window is going away.
  if (Cancelled()) return;
  std::lock_guard<std::mutex> lock(uiMutex_);
  ui_.Failed(Failure(Failure::kItem, shown, nested, error, reply));
}

void TransferEngine::NotSent(const std::string& shown, bool nested) {
  if (Cancelled()) return;
  std::lock_guard<std::mutex> lock(uiMutex_);
  ui_.Failed(Failure(Failure::kNotSent, shown, nested));
}

inet::FtpProgress TransferEngine::FileProgress() {
  // Told once a file is under way, then at most every 50 ms, so many small or fast files do
  // not flood the window.
  using Clock = std::chrono::steady_clock;
  return [this, last = Clock::time_point()](int64_t done, int64_t total) mutable {
    const Clock::time_point now = Clock::now();
    if (total > 0 && done > 0 && done < total &&
        (last == Clock::time_point() || now - last >= std::chrono::milliseconds(50))) {
      last = now;
      std::lock_guard<std::mutex> lock(uiMutex_);
      ui_.Progress({TransferEvent::kBytes, -1, done, total});
    }
    return !Cancelled();
  };
}

// A file inside a folder tree (item -1) tells only its bytes: the window has no row for it,
// and a start and an end per file would wake the window twice for every small file.
bool TransferEngine::Put(inet::FtpConnection& conn, const std::string& local,
                         const std::string& remote, int item, const std::string& shown,
                         inet::UploadTargets& targets, std::mutex& targetsMutex) {
  if (item >= 0) {
    std::lock_guard<std::mutex> lock(uiMutex_);
    ui_.Progress({TransferEvent::kFileStart, item});
  }
  // A failed or cancelled put leaves the server's file as it was (the layer sends to a
  // temporary name and removes it again), and a name the listing showed free is never
  // replaced (the server is asked about it right before the rename).
  // Files that a server could take for one name go on one connection in order, so the claim of
  // a later one sees whether an earlier one landed.
  inet::FtpConnection::Target target;
  {
    std::lock_guard<std::mutex> lock(targetsMutex);
    target = targets.Claim(remote);
  }
  const bool ok = conn.PutFile(local, remote, FileProgress(), target);
  if (ok) {
    std::lock_guard<std::mutex> lock(targetsMutex);
    targets.Stored(remote);
  }
  if (!ok) ItemFailed(shown, item < 0, conn.LastError(), conn.LastResponse());
  // A temporary file the server kept is told even after a cancel: only the user can remove it.
  if (!ok && !conn.LeftBehind().empty()) {
    std::lock_guard<std::mutex> lock(uiMutex_);
    ui_.Failed(Failure(Failure::kTempLeft, conn.LeftBehind(), item < 0));
  }
  if (item >= 0) {
    std::lock_guard<std::mutex> lock(uiMutex_);
    ui_.Progress({TransferEvent::kFileEnd, item});
  }
  return ok;
}

size_t TransferEngine::PutAll(inet::FtpConnection& conn, const std::vector<PutJob>& jobs,
                              inet::UploadTargets& targets, bool& failed) {
  // The files of one name as a server may read it, in order: a set goes whole on one connection.
  std::vector<std::vector<size_t>> sets;
  {
    std::unordered_map<std::string, size_t> setOf;
    for (size_t i = 0; i < jobs.size(); ++i) {
      const auto [at, added] = setOf.emplace(inet::SameNameKey(jobs[i].remote), sets.size());
      if (added) sets.emplace_back();
      sets[at->second].push_back(i);
    }
  }
  // More connections where the server grants them; one that refuses (a limit per address or in
  // all) leaves the work to those there are.
  std::vector<std::unique_ptr<inet::FtpConnection>> more;
  const size_t wanted =
      std::min(kMaxUploadConnections, std::max<size_t>(1, sets.size() / kFilesPerUploadConnection));
  const std::string dir = conn.CurrentDirectory();
  while (1 + more.size() < wanted && !Halted()) {
    std::unique_ptr<inet::FtpConnection> extra;
    if (!Open(extra) || !extra->SetCurrentDirectory(dir)) break;
    extra->RememberListing(dir, targets.Listed());
    more.push_back(std::move(extra));
  }
  std::mutex targetsMutex;
  std::atomic<size_t> next{0}, sent{0};
  std::atomic<bool> anyFailed{false};
  const auto work = [&](inet::FtpConnection& c) {
    for (size_t s = next++; s < sets.size() && !Halted(); s = next++) {
      for (size_t i : sets[s]) {
        if (Halted()) break;
        const PutJob& job = jobs[i];
        if (Put(c, job.local, job.remote, job.item, job.shown, targets, targetsMutex)) {
          ++sent;
        } else {
          anyFailed = true;
        }
      }
    }
  };
  std::vector<std::thread> lanes;
  for (auto& c : more) lanes.emplace_back([&work, &c] { work(*c); });
  work(conn);
  for (std::thread& t : lanes) t.join();
  failed |= anyFailed;
  return sent;
}

bool TransferEngine::Get(inet::FtpConnection& conn, const std::string& remote,
                         const std::string& local, int item, const std::string& shown, bool link) {
  if (item >= 0) ui_.Progress({TransferEvent::kFileStart, item});
  // Keyed by the name the file has once its folder is placed.
  const std::string key = fs::path(RealPath(local)).lexically_normal().string();
  const bool clash = fetched_.count(key) > 0;
  const bool ok = !clash && conn.GetFile(remote, local, false, FileProgress());
  if (item >= 0) ui_.Progress({TransferEvent::kFileEnd, item});
  // A file that did not arrive whole is not there: the user is told.
  if (clash) {
    ItemFailed(shown, item < 0, inet::kErrFileExists, "");
  } else if (!ok && link && conn.LastError() == inet::kErrExtended) {
    // The server refused it as a file (SIZE, RETR): a link to a folder, or one that leads
    // nowhere, as a folder of another kind can never be fetched; the rest still arrives.
    if (!Cancelled()) {
      std::lock_guard<std::mutex> lock(uiMutex_);
      ui_.Failed(Failure(Failure::kNotFetched, shown, item < 0));
    }
  } else if (!ok) {
    ItemFailed(shown, item < 0, conn.LastError(), conn.LastResponse());
    Broken();
  } else {
    fetched_.insert(key);
  }
  return ok;
}

inet::UploadTargets TransferEngine::TargetsHere(inet::FtpConnection& conn, size_t files) {
  inet::UploadTargets targets;
  // One rule for one file and for many: without a listing a name the server resolves to
  // another entry (trailing dots dropped, a hide rule) could not be told from a file the user
  // means to replace. Without a listing every file goes by a temporary name; a lost connection
  // shows at the first file.
  if (files > 0) static_cast<void>(targets.Load(conn, ""));
  return targets;
}

// ---------------------------------------------------------------------------------------------
// Commands

TransferEngine::Outcome TransferEngine::Upload(const std::vector<TransferItem>& items,
                                               bool fromOutside, const std::string& serverDir,
                                               const std::string& folderTree) {
  std::unique_ptr<inet::FtpConnection> conn;
  if (const Outcome refused = OpenIn(conn, serverDir); refused != Outcome::kDone) return refused;
  bool yes = false, failed = false;
  size_t sent = 0;  // items the server holds whole under their names
  std::optional<inet::UploadTargets> targets;  // listed before the first file
  for (size_t i = 0; i < items.size() && !Halted(); ++i) {
    const TransferItem& item = items[i];
    const int index = static_cast<int>(i);
    base_ = fs::path(item.path).parent_path().string();
    if (!item.folder) {
      if (!targets) {
        targets = TargetsHere(*conn, std::count_if(items.begin(), items.end(),
                                                   [](const TransferItem& t) { return !t.folder; }));
      }
      // This file and the files that follow it up to the next folder go as one batch. Only
      // regular files (or links to one) are sent: a named pipe's read would wait for a writer
      // that never comes, and a device's would never end.
      std::vector<PutJob> jobs;
      for (; i < items.size() && !items[i].folder; ++i) {
        struct stat st {};
        if (::stat(items[i].path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
          NotSent(items[i].name, false);
          failed = true;
          continue;
        }
        jobs.push_back({items[i].path, items[i].name, static_cast<int>(i), items[i].name});
      }
      --i;
      sent += PutAll(*conn, jobs, *targets, failed);
      continue;
    }
    if (fromOutside) ui_.Progress({TransferEvent::kFileEnd, index});  // a dropped folder counts too
    if (!yes) {
      const YesNoCancel a = Cancelled() ? YesNoCancel::kCancel : ui_.SaveFolders();
      if (a == YesNoCancel::kCancel) return Cancelled() ? Outcome::kCancelled : Outcome::kStopped;
      if (a == YesNoCancel::kNo) continue;
      yes = true;
    }
    dupFolderAnswer = DuplicateAnswer::kCancel;
    if (Folder_UPLOAD(*conn, item.path, folderTree)) {
      ++sent;
      ui_.Progress({TransferEvent::kFolderDone, index});
    } else {
      failed = true;
      if (!Halted()) ui_.Failed(Failure(Failure::kFolderNotSent, item.name));
    }
    if (!Halted() && !Enter(*conn, serverDir, "")) break;
  }
  // A cancel that came while the last rename was out, and so waited for it, left the command
  // complete: the user is told what the server holds.
  if (sent == items.size()) return Outcome::kDone;
  return Ended(failed);
}

TransferEngine::Outcome TransferEngine::Download(const std::vector<TransferItem>& items,
                                                 const std::string& serverDir,
                                                 const std::string& localDir) {
  std::unique_ptr<inet::FtpConnection> conn;
  if (const Outcome refused = OpenIn(conn, serverDir); refused != Outcome::kDone) return refused;
  base_ = localDir;
  fetched_.clear();
  bool failed = false;
  for (size_t i = 0; i < items.size() && !Halted(); ++i) {
    const TransferItem& item = items[i];
    if (item.folder) {
      overwriteMode = OverwriteMode::kAsk;
      failed |= !Folder_DOWNLOAD(item.path, item.name, localDir, serverDir);
      if (overwriteMode == OverwriteMode::kCancelled) ui_.Progress({TransferEvent::kLocalChanged});
      continue;
    }
    if (!inet::IsPlainName(item.name)) {
      ItemFailed(item.name, false, inet::kErrInvalidName, "");
      failed = true;
      continue;
    }
    // The row's own name on the server (its bytes where two names read alike), fetched under
    // the name it shows.
    failed |= !Get(*conn, item.path.empty() ? item.name : item.path, Join(localDir, item.name),
                   static_cast<int>(i), item.name);
  }
  return Ended(failed);
}

TransferEngine::Outcome TransferEngine::Delete(const std::vector<TransferItem>& items,
                                               const std::string& serverDir,
                                               const std::string& folderTree) {
  std::unique_ptr<inet::FtpConnection> conn;
  if (const Outcome refused = OpenIn(conn, serverDir); refused != Outcome::kDone) return refused;
  bool failed = false;
  for (size_t i = 0; i < items.size() && !Halted(); ++i) {
    const TransferItem& item = items[i];
    if (!item.folder) {
      if (!conn->DeleteFile(item.path)) {
        ItemFailed(item.name.empty() ? item.path : item.name, false, conn->LastError(),
                   conn->LastResponse());
        failed = true;
      }
      continue;
    }
    if (Folder_DELETE(item.path, folderTree, serverDir)) {
      ui_.Progress({TransferEvent::kFolderDone, static_cast<int>(i)});
    } else {
      failed = true;
    }
    if (!Halted() && !Enter(*conn, serverDir, "")) break;
  }
  return Ended(failed);
}

bool TransferEngine::RenameFile(const std::string& serverDir, const std::string& from,
                                const std::string& to, int& error) {
  error = 0;
  if (!inet::IsNewName(to)) {
    error = inet::kErrInvalidName;
    return false;
  }
  std::unique_ptr<inet::FtpConnection> conn;
  if (!Open(conn) || !Enter(*conn, serverDir, "")) return false;
  if (conn->RenameFile(from, to)) return true;
  error = conn->LastError();
  // The user's file under the rename's interim name, which the listing shows: named, so the
  // user knows which row is that file.
  if (!conn->LeftBehind().empty()) ui_.Failed(Failure(Failure::kRenameLeft, conn->LeftBehind()));
  return false;
}

bool TransferEngine::MayChange(const char* change, const fs::path& path, std::error_code& ec) {
  const int refused = beforeLocalChange ? beforeLocalChange(change, path.string()) : 0;
  if (refused != 0) ec.assign(refused, std::generic_category());
  return refused == 0;
}

namespace {

TransferEngine::Stamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev),        static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),        static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
          static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// Copies the regular file open as `in` into the new file `to` (never over anything there), with
// the permissions `mode`; `wrote` gets the new file as the copy left it. The bytes go to a
// hidden temporary name in the target folder (IsLocalTempName), which takes the real name only
// once the file is whole: a copy that dies half way leaves no cut file under the real name, so
// neither the user nor a second try takes it for the copy. `mayPlace` is asked right before
// that; a copy that fails, or finds the name taken meanwhile, takes its temporary file away.
void CopyFileData(int in, const fs::path& to, mode_t mode, TransferEngine::Stamp& wrote,
                  std::error_code& ec, const std::function<bool(std::error_code&)>& mayPlace) {
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  std::string tmpl = (dir / kLocalTempPrefix).string() + "XXXXXX";
  const int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    ec.assign(errno, std::generic_category());
    return;
  }
  const fs::path tmp = tmpl;
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec.assign(errno, std::generic_category());
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !ec;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ec.assign(errno, std::generic_category());
      else done += w;
    }
    if (ec) break;
  }
  struct stat st {};
  if (!ec && ::fchmod(out, mode) != 0) ec.assign(errno, std::generic_category());
  if (::fstat(out, &st) != 0 && !ec) ec.assign(errno, std::generic_category());
  if (::close(out) != 0 && !ec) ec.assign(errno, std::generic_category());
  if (!ec && mayPlace(ec)) {
    if (const int err = inet::PlaceNoReplace(tmp.string(), to.string()); err != 0) ec.assign(err, std::generic_category());
  }
  if (ec) {
    struct stat now {};
    if (::lstat(tmp.c_str(), &now) == 0 && st.st_ino != 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      ::unlink(tmp.c_str());
    }
    return;
  }
  // The name changes the file's ctime: the stamp is taken under the name, while it holds the
  // file written here (else the old one matches nothing, and the file is never removed).
  wrote = StampOf(st);
  struct stat placed {};
  if (::lstat(to.c_str(), &placed) == 0) {
    TransferEngine::Stamp now = StampOf(placed);
    now.ctimeSec = wrote.ctimeSec;
    now.ctimeNsec = wrote.ctimeNsec;
    if (now == wrote) wrote = StampOf(placed);
  }
}

}  // namespace

void TransferEngine::CopyOne(const fs::path& from, const fs::path& to, std::error_code& ec,
                             Copied& entry) {
  entry = {from, to, false, {}, {}};
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return;
  }
  if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_supported);
    return;
  }
  if (!MayChange("copy", to, ec)) return;
  if (S_ISLNK(st.st_mode)) {
    if (::lstat(from.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return;
    }
    entry.fromStamp = StampOf(st);
    fs::copy_symlink(from, to, ec);  // fails on anything of that name
    struct stat made {};
    if (!ec && ::lstat(to.c_str(), &made) == 0) entry.toStamp = StampOf(made);
    return;
  }
  // Read through one descriptor: the source as stamped is the file whose bytes are copied. Not
  // blocked by a named pipe put in its place meanwhile.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) {
    ec.assign(errno, std::generic_category());
    return;
  }
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_supported);
  } else {
    entry.fromStamp = StampOf(st);
    CopyFileData(in, to, st.st_mode & 07777, entry.toStamp, ec,
                 [&](std::error_code& e) { return MayChange("place", to, e); });
  }
  ::close(in);
}

namespace {

// A folder made where nothing of that name is (mkdir fails on an existing one), with the
// permissions of the folder it copies; `entry` gets both folders' stamps (their device and
// inode alone count: a folder's time moves with what it holds).
void MakeFolder(const fs::path& to, const fs::path& like, std::error_code& ec,
                TransferEngine::Copied& entry) {
  struct stat st {};
  const bool known = ::lstat(like.c_str(), &st) == 0;
  const mode_t mode = known ? (st.st_mode & 07777) : 0777;
  if (known) entry.fromStamp = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (::mkdir(to.c_str(), mode) != 0) {
    ec.assign(errno, std::generic_category());
  } else if (::lstat(to.c_str(), &st) == 0) {
    entry.toStamp = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
}

// A new, empty folder beside the target under a hidden interim name of the form a copied
// file's temporary name has (IsLocalTempName), made as MakeFolder makes one; `made` gets its
// path. A folder copy is built there and takes its real name only once whole.
void MakeInterimFolder(const fs::path& dir, const fs::path& like, fs::path& made,
                       std::error_code& ec, TransferEngine::Copied& entry) {
  static constexpr char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      ec.assign(errno ? errno : EIO, std::generic_category());
      return;
    }
    std::string name(kLocalTempPrefix);
    for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    ec.clear();
    MakeFolder(dir / name, like, ec, entry);
    if (!ec) made = dir / name;
    if (ec.value() != EEXIST) return;
  }
}

// Gives the finished folder `tmp` the name `to`, never replacing anything there: 0, or the
// errno (EEXIST for a name taken). Where the file system has no rename that refuses a taken
// name (some network shares), the name is first claimed by an empty folder of this copy
// (mkdir fails on any entry of that name), which the rename then replaces; a rename replaces a
// folder only while it is empty, so whatever another program put into the claimed folder in
// that instant stays, and the placement fails.
int PlaceFolder(const fs::path& tmp, const fs::path& to) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  struct stat claimed {};
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  if (::lstat(to.c_str(), &claimed) != 0) return errno;
  if (::rename(tmp.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  struct stat now {};
  if (::lstat(to.c_str(), &now) == 0 && now.st_dev == claimed.st_dev && now.st_ino == claimed.st_ino) {
    ::rmdir(to.c_str());  // only while still empty
  }
  return err == ENOTEMPTY ? EEXIST : err;
}

}  // namespace

bool TransferEngine::CopyTree(const fs::path& from, const fs::path& to, std::error_code& ec,
                              std::vector<Copied>& made) {
  made.clear();
  const fs::file_status st = fs::symlink_status(from, ec);
  if (ec) return false;
  if (!fs::is_directory(st)) {
    Copied entry;
    CopyOne(from, to, ec, entry);
    if (!ec) made.push_back(entry);
    return !ec;
  }
  // The folder is built under a hidden interim name beside its target and takes the real name
  // only once whole, as a copied file does: a copy that fails or is killed half way leaves
  // nothing under the real name that looks like the folder, and the name stays free for a
  // second try.
  if (!StartInterim(to, from, made, ec)) return false;
  const fs::path interim = made.front().to;
  // File by file, so that a cancel is seen between them. A failed step ends the loop before
  // the iterator's next step, which would clear its error.
  fs::recursive_directory_iterator it(from, ec), end;
  for (; !ec && it != end && !Cancelled(); it.increment(ec)) {
    // The entry's own path below the folder, taken by its names alone: a link is copied as a
    // link under its own name, never where it leads (fs::relative resolves the last name).
    const fs::path rest = it->path().lexically_relative(from);
    if (rest.empty() || *rest.begin() == "..") {
      ec = std::make_error_code(std::errc::invalid_argument);
      return false;
    }
    const fs::path target = interim / rest;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    Copied entry{it->path(), target, true, {}, {}};
    if (fs::is_directory(st)) {
      if (MayChange("mkdir", target, ec)) MakeFolder(target, it->path(), ec, entry);
    } else {
      CopyOne(it->path(), target, ec, entry);
    }
    if (ec) return false;
    made.push_back(entry);
  }
  if (ec || it != end) return false;
  // Never over an entry that took the name meanwhile: that copy is told as existing, and goes.
  return PlaceInterim(to, made, ec);
}

bool TransferEngine::StartInterim(const fs::path& to, const fs::path& like,
                                  std::vector<Copied>& made, std::error_code& ec) {
  Copied top{like, {}, true, {}, {}};
  fs::path interim;
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  if (MayChange("mkdir", to, ec)) MakeInterimFolder(dir, like, interim, ec, top);
  if (ec) return false;
  top.to = interim;
  made.push_back(top);
  return true;
}

bool TransferEngine::PlaceInterim(const fs::path& to, std::vector<Copied>& made,
                                  std::error_code& ec) {
  const fs::path interim = made.front().to;
  if (!MayChange("place", to, ec)) return false;
  if (const int err = PlaceFolder(interim, to); err != 0) {
    ec.assign(err, std::generic_category());
    return false;
  }
  for (Copied& entry : made) {
    const fs::path rest = entry.to.lexically_relative(interim);
    entry.to = rest == "." ? to : to / rest;
  }
  return true;
}

bool TransferEngine::TakeBack(const std::vector<Copied>& made, const fs::path& to) {
  std::error_code ec;
  if (made.empty() || !MayChange("remove", to, ec)) return true;
  bool clean = RemoveOnly(made, false, ec);
  // A folder that another program put an entry of its own into stays for it, under its hidden
  // interim name: named, so that the user finds that entry.
  struct stat st {};
  const Copied& top = made.front();
  if (clean && top.folder && ::lstat(top.to.c_str(), &st) == 0 &&
      static_cast<uint64_t>(st.st_ino) == top.toStamp.ino &&
      static_cast<uint64_t>(st.st_dev) == top.toStamp.dev) {
    clean = false;
    std::lock_guard<std::mutex> lock(uiMutex_);
    ui_.Failed(Failure(Failure::kKeptChanged, top.to.string()));
  }
  return clean;
}

namespace {

// True when `dir` is `folder` itself or lies anywhere below it, links resolved.
bool Inside(const fs::path& dir, const fs::path& folder) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path f = fs::canonical(folder, ec);
  if (ec) return false;
  auto di = d.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++di) {
    if (di == d.end() || *fi != *di) return false;
  }
  return true;
}

}  // namespace

bool TransferEngine::RemoveOnly(const std::vector<Copied>& made, bool sources,
                                std::error_code& ec) {
  bool kept = false;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const fs::path& p = sources ? it->from : it->to;
    const Stamp& seen = sources ? it->fromStamp : it->toStamp;
    // Checked right before the removal: a file saved again (its size or times moved; the
    // change time moves with any write and cannot be set back) or put in its place (another
    // inode) since the copy saw it is no longer what was copied.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT && !ec) ec.assign(errno, std::generic_category());
      continue;
    }
    Stamp now = StampOf(st);
    if (it->folder) now = {now.dev, now.ino};
    if (now != seen || S_ISDIR(st.st_mode) != it->folder) {
      kept = true;
      std::lock_guard<std::mutex> lock(uiMutex_);
      ui_.Failed(Failure(Failure::kKeptChanged, p.string()));
      continue;
    }
    if (it->folder) {
      if (::rmdir(p.c_str()) != 0 && errno != ENOENT && !(kept && errno == ENOTEMPTY) && !ec) {
        // A folder that holds a kept file stays for it: that file was told.
        ec.assign(errno, std::generic_category());
      }
      continue;
    }
    // A file is removed only as the entry just checked: a save by rename between that check
    // and an unlink by name would be deleted in its place. So it first leaves its name for a
    // hidden one of this command's own (a placeholder made anew there, which the rename
    // replaces), is checked there once more, and goes only while it is still what was copied;
    // anything else goes back under its name. A rename moves the change time, which is
    // therefore not compared the second time.
    if (std::error_code refused; !MayChange("unlink", p, refused)) {
      if (!ec) ec = refused;
      continue;
    }
    std::string aside = (p.parent_path() / kLocalTempPrefix).string() + "XXXXXX";
    const int fd = ::mkostemp(aside.data(), O_CLOEXEC);
    if (fd < 0) {
      if (!ec) ec.assign(errno, std::generic_category());
      continue;
    }
    ::close(fd);
    if (::rename(p.c_str(), aside.c_str()) != 0) {
      if (errno != ENOENT && !ec) ec.assign(errno, std::generic_category());
      ::unlink(aside.c_str());
      continue;
    }
    struct stat moved {};
    const bool same = ::lstat(aside.c_str(), &moved) == 0 && [&] {
      Stamp was = StampOf(moved);
      was.ctimeSec = seen.ctimeSec;
      was.ctimeNsec = seen.ctimeNsec;
      return was == seen && !S_ISDIR(moved.st_mode);
    }();
    if (same) {
      if (::unlink(aside.c_str()) != 0 && errno != ENOENT && !ec) ec.assign(errno, std::generic_category());
      continue;
    }
    kept = true;
    const bool back = inet::PlaceNoReplace(aside, p.string()) == 0;
    std::lock_guard<std::mutex> lock(uiMutex_);
    ui_.Failed(Failure(Failure::kKeptChanged, back ? p.string() : aside));
  }
  return !kept;
}

TransferEngine::Outcome TransferEngine::CopyIn(const std::vector<std::string>& paths,
                                               const std::string& localDir, int effect) {
  bool failed = false;
  for (const std::string& path : paths) {
    if (Cancelled()) break;
    fs::path from = path;
    if (!from.has_filename()) from = from.parent_path();
    const std::string name = from.filename().string();
    if (!inet::IsPlainName(name) || !(effect & 3)) continue;
    const fs::path to = fs::path(localDir) / name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec)) || to == from) {
      // An item of that name in the local folder is never replaced (the rename and the copy's
      // top fail on one that comes meanwhile); the skipped item is told.
      ItemFailed(name, false, inet::kErrFileExists, "");
      failed = true;
      continue;
    }
    ec.clear();  // a missing `to` is told as an error too
    // A folder never goes into itself: a copy would walk the copy it makes without end, as a
    // rename is refused.
    if (fs::is_directory(fs::symlink_status(from, ec)) && Inside(localDir, from)) {
      ec = std::make_error_code(std::errc::invalid_argument);
    }
    bool copy = effect & 1;
    if (!copy && !ec) {
      if (MayChange("rename", to, ec) &&
          ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        ec.assign(errno, std::generic_category());
      }
      // Another file system, or one without a rename that refuses a taken name (some network
      // shares): copied, then the source removed.
      copy = ec.value() == EXDEV || ec.value() == EINVAL || ec.value() == ENOSYS ||
             ec.value() == EOPNOTSUPP;
      if (copy) ec.clear();
    }
    if (copy && !ec) {
      std::vector<Copied> made;
      const bool whole = CopyTree(from, to, ec, made);
      if (!whole) {
        // Half a copy is no copy. The source is still whole (nothing of it is removed before
        // the copy is complete), so what this copy made goes again, and only that: a file
        // another program saved over one of the copy's own meanwhile stays, and is told.
        if (!TakeBack(made, to)) failed = true;
      } else if (!(effect & 1)) {
        // The copy is complete and is the item from now on, whatever comes. Only what was
        // copied leaves the source: an entry another program added meanwhile stays there with
        // its folder, a file saved again since it was copied stays and is told, and the move
        // is told as not complete.
        if (MayChange("remove", from, ec) && !RemoveOnly(made, true, ec)) failed = true;
      }
    }
    // A cancel stops before the next item; this one stays where it is now, whole.
    if (Cancelled()) break;
    if (ec) {
      ItemFailed(name, false, LocalError(ec.value()), "");
      failed = true;
    }
  }
  return Ended(failed);
}

ServerListing TransferEngine::ListServer(const std::string& serverDir, bool cabinetList,
                                         const std::string& openFolder) {
  ServerListing out;
  std::vector<std::vector<std::string>> rows;
  const auto call = [this](const std::string& q) { return Request(q); };
  if (cabinetList) {
    out.reply = PagedRows(call, "ReqNo=32", "ReqNo=42", 4, rows);
  } else {
    const std::string where =
        "&open_cab_cd=" + CabinetCode() + "&open_fol_cd=" + Last(openFolder, 5);
    out.reply = PagedRows(call, "ReqNo=33" + where, "ReqNo=43" + where, 2, rows);
  }
  if (!out.reply.empty()) {
    out.status = ServerListing::kServiceFailed;
    return out;
  }
  inet::FtpConnection conn;
  if (Cancelled() || !conn.Connect(session_, HostPart(site_.hostName))) {
    out.status = ServerListing::kNoConnection;
    return out;
  }
  std::vector<inet::FtpFindData> entries;
  if (!ListFolder(conn, serverDir, entries)) {
    out.status = ServerListing::kListingFailed;
    out.error = conn.LastError();
    out.reply = conn.LastResponse();
    return out;
  }
  // Folder pass: a service row shows only when a plain directory of its code is listed.
  for (const auto& row : rows) {
    std::string code;
    if (!FolderCodeOf(row[0], code)) continue;
    const inet::FtpFindData* dir = nullptr;
    for (const auto& e : entries) {
      if ((e.attributes & inet::kAttrDirectory) && e.name == code) {
        dir = &e;
        break;
      }
    }
    if (!dir || row[1].empty() || dir->attributes != inet::kAttrDirectory) continue;
    ServerEntry entry;
    entry.kind = cabinetList ? ServerEntry::kCabinet : ServerEntry::kFolder;
    entry.code = code;
    entry.name = row[1];
    if (cabinetList) {
      entry.right = row[2];
      entry.basePath = row[3];
    }
    entry.lastWrite = dir->lastWrite;
    out.entries.push_back(std::move(entry));
  }
  // File pass, inside a cabinet only.
  if (!cabinetList) {
    for (const auto& e : entries) {
      if (e.attributes & inet::kAttrDirectory) continue;
      ServerEntry entry;
      entry.kind = ServerEntry::kFile;
      entry.name = e.name;
      // Keyed by its bytes: two names that read alike (two CP932 codes of one character) are
      // two rows, each acting on its own file. A name in its plain CP932 form keeps its text.
      entry.code = OwnName(e);
      if (entry.code.empty()) continue;
      entry.size = e.size;
      entry.lastWrite = e.lastWrite;
      out.entries.push_back(std::move(entry));
    }
  }
  out.listedDir = conn.CurrentDirectory();
  out.listed = std::move(entries);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The recursive procedures

bool TransferEngine::Folder_UPLOAD(inet::FtpConnection& hFTP, const std::string& org,
                                   const std::string& sJoi_Tree) {
  if (sJoi_Tree.size() >= 199) {
    ui_.Failed(Failure(Failure::kTooDeep, Shown(org), true));
    return true;
  }
  if (Halted()) return false;
  std::vector<LocalEntry> entries;
  std::vector<std::string> others;
  if (!ListLocal(org, entries, &others)) {
    ItemFailed(Shown(org), true, inet::kErrAccessDenied, "");
    return false;
  }
  for (const std::string& other : others) NotSent(Shown(org + "/" + other), true);
  const std::string entry = hFTP.CurrentDirectory();
  const std::string name = fs::path(org).filename().string();
  // A name the server could not store as it is (no UTF-8 text, as an archive from another
  // system leaves) is refused as a file of such a name is, never stored with bytes replaced.
  if (!inet::IsNewName(name)) {
    ItemFailed(Shown(org), true, inet::kErrInvalidName, "");
    return false;
  }
  const std::string reply = CreateFolder(sJoi_Tree, name);
  std::string code;
  if (reply.find("ERROR:FOLDER_duplication") != std::string::npos) {
    if (dupFolderAnswer != DuplicateAnswer::kYesToAll) {
      const std::optional<DuplicateAnswer> answer =
          Cancelled() ? DuplicateAnswer::kCancel : ui_.DuplicateFolder(name);
      if (answer) dupFolderAnswer = *answer;
    }
    if (dupFolderAnswer == DuplicateAnswer::kCancel) return !Cancelled();
    std::vector<std::vector<std::string>> rows;
    const std::string failed = SubFolders(sJoi_Tree.empty() ? "" : Last(sJoi_Tree, 9), rows);
    if (!failed.empty()) {
      if (!Halted()) ui_.Failed(Failure(Failure::kFolderList, Shown(org), true, 0, failed));
      return false;
    }
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const std::vector<std::string>& r) { return r[1] == name; });
    // No folder of that name among the rows: nothing of this folder may land elsewhere.
    if (row == rows.end()) return false;
    if (!FolderCodeOf((*row)[0], code)) {
      // A code that is no plain name would lead the files out of the folder ("..", "/").
      if (!Halted()) ui_.Failed(Failure(Failure::kFolderList, Shown(org), true, 0, (*row)[0]));
      return false;
    }
  } else if (!FolderCodeOf(reply, code)) {
    // A failure text is never a folder code: the files would land in the receiving folder.
    if (!Cancelled()) ui_.Failed(Failure(Failure::kFolderCreate, Shown(org), true, 0, reply));
    return false;
  }
  const std::string ownTree = sJoi_Tree.empty() ? code : sJoi_Tree + "/" + code;
  // Without the new folder's directory the files would land in the receiving folder.
  if (!hFTP.SetCurrentDirectory(entry + "/" + code)) {
    ItemFailed(Shown(org), true, hFTP.LastError(), hFTP.LastResponse());
    return false;
  }
  // A folder the service made anew may be a directory left behind with files in it (hidden
  // ones too), so new or not, only its fresh listing tells which names are free.
  bool ok = true;
  std::vector<PutJob> jobs;
  for (const LocalEntry& e : entries) {
    if (!e.folder) jobs.push_back({org + "/" + e.name, e.name, -1, Shown(org + "/" + e.name)});
  }
  if (!jobs.empty() && !Halted()) {
    inet::UploadTargets targets = TargetsHere(hFTP, jobs.size());
    bool failed = false;
    static_cast<void>(PutAll(hFTP, jobs, targets, failed));
    ok &= !failed;
  }
  for (const LocalEntry& e : entries) {
    if (Halted()) break;
    if (e.folder) ok &= Folder_UPLOAD(hFTP, org + "/" + e.name, ownTree);
  }
  // Back in the receiving folder, or the caller's next files would land in this one.
  const std::string parent = fs::path(org).parent_path().string();
  if (!Halted() && !Enter(hFTP, entry, parent == base_ ? "" : Shown(parent))) return false;
  return ok && !Halted();
}

bool TransferEngine::Folder_DOWNLOAD(const std::string& SelectFolderCD,
                                     const std::string& SelectFolderNM,
                                     const std::string& CurrentLocal,
                                     const std::string& ParentServer) {
  if (Halted()) return false;
  const std::string local = CurrentLocal + "/" + SelectFolderNM;
  // A name from the service becomes a local folder name: one plain name only.
  std::string code;
  if (!inet::IsPlainName(SelectFolderNM) || !FolderCodeOf(SelectFolderCD, code)) {
    ItemFailed(Shown(local), true, inet::kErrInvalidName, "");
    return false;
  }
  std::unique_ptr<inet::FtpConnection> conn;
  if (!Open(conn)) {
    if (!Cancelled()) ui_.Failed(Failure(Failure::kNoFtpConnection));
    Broken();
    return false;
  }
  if (!Enter(*conn, ParentServer, Shown(CurrentLocal))) return false;
  const std::string here = conn->CurrentDirectory() + "/" + code;
  struct stat st {};
  if (::lstat(local.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {  // a file or a link of that name stays as it is
      ItemFailed(Shown(local), true, inet::kErrFileExists, "");
      return false;
    }
    if (overwriteMode == OverwriteMode::kAsk) {
      const YesNoCancel a = Cancelled() ? YesNoCancel::kCancel : ui_.LocalFolderExists(SelectFolderNM);
      if (a == YesNoCancel::kYes) {
        overwriteMode = OverwriteMode::kOverwrite;
      } else if (a == YesNoCancel::kNo) {
        return true;
      } else {
        overwriteMode = OverwriteMode::kCancelled;
        return !Cancelled();
      }
    }
    // The user's folder takes the files (each lands whole, over the file of its name).
    return FetchFolder(SelectFolderCD, local, here, std::move(conn));
  }
  std::error_code ec;
  if (building_) {
    // Inside a folder being built under its interim name, which nothing else uses: made as it is.
    Copied entry{here, local, true, {}, {}};
    if (MayChange("mkdir", local, ec)) MakeFolder(local, {}, ec, entry);
    if (ec) {
      ItemFailed(Shown(local), true, LocalError(ec.value()), "");
      Broken();
      return false;
    }
    building_->made.push_back(entry);
    return FetchFolder(SelectFolderCD, local, here, std::move(conn));
  }
  // A new folder is built as a dropped folder's copy is: under a hidden interim name beside it,
  // placed only once every file in it arrived whole and never over an entry that took the name
  // meanwhile. A download that fails, is cancelled or dies half way leaves nothing under the
  // real name, and a second try is not asked about a folder that is there.
  Building building{local, {}, false};
  if (!StartInterim(local, {}, building.made, ec)) {
    ItemFailed(Shown(local), true, LocalError(ec.value()), "");
    return false;
  }
  building_ = &building;
  bool ok = FetchFolder(SelectFolderCD, building.made.front().to.string(), here, std::move(conn));
  building_ = nullptr;
  if (!building.broken && !Halted() && overwriteMode != OverwriteMode::kCancelled) {
    if (PlaceInterim(local, building.made, ec)) return ok;
    // A name taken meanwhile is kept: this folder is told as existing, and goes.
    ItemFailed(Shown(local), true, LocalError(ec.value()), "");
    ok = false;
  }
  if (!TakeBack(building.made, local)) ok = false;
  return ok && !Halted();
}

bool TransferEngine::FetchFolder(const std::string& SelectFolderCD, const std::string& into,
                                 const std::string& here,
                                 std::unique_ptr<inet::FtpConnection> conn) {
  std::vector<std::vector<std::string>> rows;
  const std::string failed = SubFolders(SelectFolderCD, rows);
  if (!failed.empty()) {
    overwriteMode = OverwriteMode::kCancelled;
    Broken();
    if (!Halted()) ui_.Failed(Failure(Failure::kFolderList, Shown(into), true, 0, failed));
    return false;
  }
  conn.reset();
  if (!Open(conn)) {
    if (!Cancelled()) ui_.Failed(Failure(Failure::kConnectionLost, Shown(into), true));
    Broken();
    return false;
  }
  if (!Enter(*conn, here, Shown(into))) return false;
  // Every entry an upload's listing shows, hidden ones included.
  inet::FtpConnection::FullListing listing;
  if (!conn->ListAll("", listing)) {
    ItemFailed(Shown(into), true, conn->LastError(), conn->LastResponse());
    Broken();
    return false;
  }
  const std::vector<inet::FtpFindData>& entries = listing.entries;
  bool ok = true;
  if (listing.unplaced) {
    // A line that names no entry it can read: what it stands for is not fetched, and is told.
    if (!Cancelled()) {
      std::lock_guard<std::mutex> lock(uiMutex_);
      ui_.Failed(Failure(Failure::kNotListed, Shown(into), true));
    }
    ok = false;
  }
  for (const inet::FtpFindData& e : entries) {
    if (Halted()) break;
    if (e.attributes & inet::kAttrDirectory) {
      bool known = false;
      for (const auto& row : rows) {
        if (row[0] != e.name) continue;
        known = true;
        ok &= Folder_DOWNLOAD(e.name, row[1], into, here);
        if (overwriteMode == OverwriteMode::kCancelled) return ok && !Halted();
      }
      // A directory the service does not know has no name to land under and may be anything
      // (a hidden one, one another client made): it is not fetched, and the user is told, so
      // that a download that left something out never reads as complete.
      if (!known) {
        if (!Cancelled()) ui_.Failed(Failure(Failure::kNotFetched, Shown(into + "/" + e.name), true));
        ok = false;
      }
    } else {
      const std::string own = OwnName(e);
      if (own.empty()) continue;
      const std::string path = into + "/" + e.name;
      if (!Get(*conn, own, path, -1, Shown(path), (e.attributes & inet::kAttrLink) != 0)) {
        ok = false;
        continue;
      }
      // What the folder being built holds: taken back, as it arrived, when the folder is not
      // placed.
      struct stat st {};
      if (building_ && ::lstat(path.c_str(), &st) == 0) {
        building_->made.push_back({here + "/" + own, path, false, {}, StampOf(st)});
      }
    }
  }
  return ok && !Halted();
}

bool TransferEngine::Folder_DELETE(const std::string& org, const std::string& sJoi_Tree,
                                   const std::string& strParentDir) {
  if (Halted()) return false;
  std::string code;
  if (!FolderCodeOf(org, code)) {
    ItemFailed(org, true, inet::kErrInvalidName, "");
    return false;
  }
  {
    std::unique_ptr<inet::FtpConnection> conn;
    if (!Open(conn)) {
      if (!Cancelled()) ui_.Failed(Failure(Failure::kNoFtpConnection));
      return false;
    }
    std::vector<inet::FtpFindData> entries;
    if (!Enter(*conn, strParentDir + "/" + code, org)) return false;
    if (!ListHere(*conn, entries)) {
      // Without the listing its sub-folders are not known: nothing of the tree is deleted.
      ItemFailed(org, true, conn->LastError(), conn->LastResponse());
      return false;
    }
    const std::string childTree = sJoi_Tree.empty() ? code : sJoi_Tree + "/" + code;
    for (const inet::FtpFindData& e : entries) {
      // A hidden directory is never a folder of the service (it hands out no such code): it
      // goes with the folder that holds it.
      if (!(e.attributes & inet::kAttrDirectory) || e.name[0] == '.') continue;
      if (!Folder_DELETE(e.name, childTree, strParentDir + "/" + code)) return false;
    }
  }
  if (Halted()) return false;
  const std::string reply = Request(DeleteFolderQuery(CabinetCode(), sJoi_Tree, code));
  if (reply.empty() || docs::IsErrorReply(reply)) {
    if (!Halted()) ui_.Failed(Failure(Failure::kFolderDelete, org, true, 0, reply));
    return false;
  }
  return true;
}

}  // namespace filedrop
