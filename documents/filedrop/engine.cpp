#include "documents/filedrop/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "documents/common/transport.h"
#include "documents/filedrop/rules.h"
#include "platform/inet/http.h"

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

inet::FtpSessionOptions WithCancel(inet::FtpSessionOptions options,
                                   std::shared_ptr<const std::atomic<bool>> cancelled) {
  options.cancelled = std::move(cancelled);
  return options;
}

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

}  // namespace

bool ListLocal(const std::string& dir, std::vector<LocalEntry>& out) {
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
      // folder is never followed (the tree could leave itself or loop).
      std::error_code cec;
      const fs::path target = fs::canonical(e.path(), cec);
      if (cec || rootEc || !fs::is_regular_file(target, cec)) continue;
      const std::string t = target.string(), r = root.string() + "/";
      if (t.compare(0, r.size(), r) != 0) continue;
      out.push_back({e.path().filename().string(), false});
    } else if (fs::is_directory(ls)) {
      out.push_back({e.path().filename().string(), true});
    } else if (fs::is_regular_file(ls)) {
      out.push_back({e.path().filename().string(), false});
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

std::string TransferEngine::CreateFolder(const std::string& tree, const std::string& name) {
  return Request(CreateFolderQuery(CabinetCode(), tree, docs::UrlEncode(name)));
}

std::string TransferEngine::RenameFolder(const std::string& tree, const std::string& code,
                                         const std::string& name, const std::string& ymd,
                                         const std::string& hms) {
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

std::string TransferEngine::Shown(const std::string& path) const {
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
  ui_.Failed(Failure(Failure::kItem, shown, nested, error, reply));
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
      ui_.Progress({TransferEvent::kBytes, -1, done, total});
    }
    return !Cancelled();
  };
}

// A file inside a folder tree (item -1) tells only its bytes: the window has no row for it,
// and a start and an end per file would wake the window twice for every small file.
bool TransferEngine::Put(inet::FtpConnection& conn, const std::string& local,
                         const std::string& remote, int item, const std::string& shown,
                         inet::UploadTargets& targets) {
  if (item >= 0) ui_.Progress({TransferEvent::kFileStart, item});
  // A failed or cancelled put leaves the server's file as it was (the layer sends to a
  // temporary name, or to a name known free, and removes it again).
  const bool ok = conn.PutFile(local, remote, FileProgress(), targets.Claim(remote));
  if (!ok) ItemFailed(shown, item < 0, conn.LastError(), conn.LastResponse());
  return ok;
}

bool TransferEngine::Get(inet::FtpConnection& conn, const std::string& remote,
                         const std::string& local, int item, const std::string& shown) {
  if (item >= 0) ui_.Progress({TransferEvent::kFileStart, item});
  const bool ok = conn.GetFile(remote, local, false, FileProgress());
  if (item >= 0) ui_.Progress({TransferEvent::kFileEnd, item});
  // A file that did not arrive whole is not there: the user is told.
  if (!ok) ItemFailed(shown, item < 0, conn.LastError(), conn.LastResponse());
  return ok;
}

inet::UploadTargets TransferEngine::TargetsHere(inet::FtpConnection& conn, size_t files) {
  inet::UploadTargets targets;
  // Without a listing every file goes by a temporary name; a lost connection shows at the
  // first file.
  if (files > 1) static_cast<void>(targets.Load(conn, ""));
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
      failed |= !Put(*conn, item.path, item.name, index, item.name, *targets);
      ui_.Progress({TransferEvent::kFileEnd, index});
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
      ui_.Progress({TransferEvent::kFolderDone, index});
    } else {
      failed = true;
      if (!Halted()) ui_.Failed(Failure(Failure::kFolderNotSent, item.name));
    }
    if (!Halted() && !Enter(*conn, serverDir, "")) break;
  }
  return Ended(failed);
}

TransferEngine::Outcome TransferEngine::Download(const std::vector<TransferItem>& items,
                                                 const std::string& serverDir,
                                                 const std::string& localDir) {
  std::unique_ptr<inet::FtpConnection> conn;
  if (const Outcome refused = OpenIn(conn, serverDir); refused != Outcome::kDone) return refused;
  base_ = localDir;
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
    failed |= !Get(*conn, item.name, Join(localDir, item.name), static_cast<int>(i), item.name);
  }
  return Ended(failed);
}

TransferEngine::Outcome TransferEngine::Delete(const std::vector<TransferItem>& items,
                                               const std::string& serverDir,
                                               const std::string& folderTree) {
  std::unique_ptr<inet::FtpConnection> conn;
  if (!Open(conn)) return Cancelled() ? Outcome::kCancelled : Outcome::kNoConnection;
  if (serverDir.empty() || !Enter(*conn, serverDir, "")) return Outcome::kStopped;
  bool failed = false;
  for (size_t i = 0; i < items.size() && !Halted(); ++i) {
    const TransferItem& item = items[i];
    if (!item.folder) {
      if (!conn->DeleteFile(item.path)) {
        ItemFailed(item.path, false, conn->LastError(), conn->LastResponse());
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
  std::unique_ptr<inet::FtpConnection> conn;
  if (!Open(conn) || !Enter(*conn, serverDir, "")) return false;
  if (conn->RenameFile(from, to)) return true;
  error = conn->LastError();
  return false;
}

void TransferEngine::CopyTree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  const auto one = fs::copy_options::copy_symlinks;
  if (!fs::is_directory(fs::symlink_status(from, ec)) || ec) {
    if (!ec) fs::copy(from, to, one, ec);
    return;
  }
  fs::create_directory(to, from, ec);
  // File by file, so that a cancel is seen between them.
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end && !Cancelled();
       it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (ec) return;
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::create_directory(target, it->path(), ec);
    } else {
      fs::copy(it->path(), target, one, ec);
    }
  }
}

TransferEngine::Outcome TransferEngine::CopyIn(const std::vector<std::string>& paths,
                                               const std::string& localDir, int effect) {
  bool failed = false;
  for (const std::string& path : paths) {
    if (Cancelled()) break;
    fs::path from = path;
    if (!from.has_filename()) from = from.parent_path();
    const std::string name = from.filename().string();
    if (!inet::IsPlainName(name)) continue;
    const fs::path to = fs::path(localDir) / name;
    std::error_code ec;
    // An item of that name in the local folder is never replaced.
    if (fs::exists(fs::symlink_status(to, ec)) || to == from) continue;
    if (effect & 1) {
      CopyTree(from, to, ec);
    } else if (effect & 2) {
      fs::rename(from, to, ec);
      if (ec) {  // another file system: copy, then remove the source
        ec.clear();
        CopyTree(from, to, ec);
        if (!ec && !Cancelled()) fs::remove_all(from, ec);
      }
    } else {
      continue;
    }
    if (Cancelled()) {
      // Half a copy is no copy: what this one made goes again (the source stays).
      std::error_code rec;
      fs::remove_all(to, rec);
      break;
    }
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
    const inet::FtpFindData* dir = nullptr;
    for (const auto& e : entries) {
      if ((e.attributes & inet::kAttrDirectory) && e.name == row[0]) {
        dir = &e;
        break;
      }
    }
    if (!dir || row[1].empty() || dir->attributes != inet::kAttrDirectory) continue;
    ServerEntry entry;
    entry.kind = cabinetList ? ServerEntry::kCabinet : ServerEntry::kFolder;
    entry.code = row[0];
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
      entry.code = entry.name = e.name;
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
  if (!ListLocal(org, entries)) {
    ItemFailed(Shown(org), true, inet::kErrAccessDenied, "");
    return false;
  }
  const std::string entry = hFTP.CurrentDirectory();
  const std::string name = fs::path(org).filename().string();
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
    for (const auto& row : rows) {
      if (row[1] == name) {
        code = row[0];
        break;
      }
    }
    // No folder of that name among the rows: nothing of this folder may land elsewhere.
    if (code.empty()) return false;
  } else if (reply.empty() || docs::IsErrorReply(reply) || !inet::IsPlainName(reply)) {
    // A failure text is never a folder code: the files would land in the receiving folder.
    if (!Cancelled()) ui_.Failed(Failure(Failure::kFolderCreate, Shown(org), true, 0, reply));
    return false;
  } else {
    code = reply;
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
  std::optional<inet::UploadTargets> targets;
  for (const LocalEntry& e : entries) {
    if (Halted()) break;
    if (!e.folder) {
      if (!targets) {
        targets = TargetsHere(hFTP, std::count_if(entries.begin(), entries.end(),
                                                  [](const LocalEntry& l) { return !l.folder; }));
      }
      ok &= Put(hFTP, org + "/" + e.name, e.name, -1, Shown(org + "/" + e.name), *targets);
    }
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
  if (!inet::IsPlainName(SelectFolderNM) || !inet::IsPlainName(SelectFolderCD)) {
    ItemFailed(Shown(local), true, inet::kErrInvalidName, "");
    return false;
  }
  std::unique_ptr<inet::FtpConnection> conn;
  if (!Open(conn)) {
    if (!Cancelled()) ui_.Failed(Failure(Failure::kNoFtpConnection));
    return false;
  }
  if (!Enter(*conn, ParentServer, Shown(CurrentLocal))) return false;
  const std::string parentDir = conn->CurrentDirectory();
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
  } else if (::mkdir(local.c_str(), 0777) != 0) {
    ItemFailed(Shown(local), true, LocalError(errno), "");
    return false;
  }
  std::vector<std::vector<std::string>> rows;
  const std::string failed = SubFolders(SelectFolderCD, rows);
  if (!failed.empty()) {
    overwriteMode = OverwriteMode::kCancelled;
    if (!Halted()) ui_.Failed(Failure(Failure::kFolderList, Shown(local), true, 0, failed));
    return false;
  }
  conn.reset();
  if (!Open(conn)) {
    if (!Cancelled()) ui_.Failed(Failure(Failure::kConnectionLost, Shown(local), true));
    return false;
  }
  const std::string here = parentDir + "/" + SelectFolderCD;
  std::vector<inet::FtpFindData> entries;
  if (!Enter(*conn, here, Shown(local))) return false;
  if (!ListHere(*conn, entries)) {
    ItemFailed(Shown(local), true, conn->LastError(), conn->LastResponse());
    return false;
  }
  bool ok = true;
  for (const inet::FtpFindData& e : entries) {
    if (Halted()) break;
    if (e.attributes & inet::kAttrDirectory) {
      for (const auto& row : rows) {
        if (row[0] != e.name) continue;
        ok &= Folder_DOWNLOAD(row[0], row[1], local, here);
        if (overwriteMode == OverwriteMode::kCancelled) return ok && !Halted();
      }
    } else {
      ok &= Get(*conn, e.name, local + "/" + e.name, -1, Shown(local + "/" + e.name));
    }
  }
  return ok && !Halted();
}

bool TransferEngine::Folder_DELETE(const std::string& org, const std::string& sJoi_Tree,
                                   const std::string& strParentDir) {
  if (Halted()) return false;
  if (!inet::IsPlainName(org)) {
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
    if (!Enter(*conn, strParentDir + "/" + org, org)) return false;
    if (!ListHere(*conn, entries)) {
      // Without the listing its sub-folders are not known: nothing of the tree is deleted.
      ItemFailed(org, true, conn->LastError(), conn->LastResponse());
      return false;
    }
    const std::string childTree = sJoi_Tree.empty() ? org : sJoi_Tree + "/" + org;
    for (const inet::FtpFindData& e : entries) {
      if (!(e.attributes & inet::kAttrDirectory)) continue;
      if (!Folder_DELETE(e.name, childTree, strParentDir + "/" + org)) return false;
    }
  }
  if (Halted()) return false;
  const std::string reply = Request(DeleteFolderQuery(CabinetCode(), sJoi_Tree, org));
  if (reply.empty() || docs::IsErrorReply(reply)) {
    if (!Halted()) ui_.Failed(Failure(Failure::kFolderDelete, org, true, 0, reply));
    return false;
  }
  return true;
}

}  // namespace filedrop
