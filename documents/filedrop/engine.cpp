#include "documents/filedrop/engine.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "documents/common/transport.h"
#include "documents/filedrop/rules.h"
#include "documents/filedrop/shared.h"

namespace filedrop {
namespace {

namespace fs = std::filesystem;

std::string HostOf(const std::string& serverText) { return serverText.substr(0, serverText.find(':')); }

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

TransferEngine::TransferEngine(TransferSite site, TransferUi& ui)
    : site_(std::move(site)), ui_(ui), session_(site_.ftp) {}

std::string TransferEngine::Request(const std::string& query) {
  return docs::GetRequestData(site_.hostName, site_.requestASP, query, "");
}

std::string TransferEngine::CabinetCode() const { return Last(site_.cabinetPath, 4); }

bool TransferEngine::Open(std::unique_ptr<inet::FtpConnection>& conn) {
  conn = std::make_unique<inet::FtpConnection>();
  if (!conn->Connect(session_, HostOf(site_.hostName))) {
    conn.reset();
    return false;
  }
  if (!site_.listedDir.empty()) conn->RememberListing(site_.listedDir, site_.listed);
  return true;
}

TransferEngine::Outcome TransferEngine::OpenIn(std::unique_ptr<inet::FtpConnection>& conn,
                                               const std::string& serverDir) {
  if (!Open(conn)) {
    ui_.Message("ＦＴＰ接続が確立していません。", host::MsgButtons::Ok, host::MsgIcon::Critical,
                kServiceTitle);
    return Outcome::kNoConnection;
  }
  if (serverDir.empty()) return Outcome::kStopped;
  conn->SetCurrentDirectory(serverDir);
  return Outcome::kDone;
}

std::string TransferEngine::SubFolders(const std::string& code,
                                       std::vector<std::vector<std::string>>& rows) {
  const std::string where = "&open_cab_cd=" + CabinetCode() + "&open_fol_cd=" + Last(code, 5);
  return PagedRows([this](const std::string& q) { return Request(q); }, "ReqNo=33" + where,
                   "ReqNo=43" + where, 2, rows);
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
    return !cancelled_.load();
  };
}

// A file inside a folder tree (item -1) tells only its bytes: the window has no row for it,
// and a start and an end per file would wake the window twice for every small file.
bool TransferEngine::Put(inet::FtpConnection& conn, const std::string& local,
                         const std::string& remote, int item) {
  if (item >= 0) ui_.Progress({TransferEvent::kFileStart, item});
  return conn.PutFile(local, remote, FileProgress());
}

bool TransferEngine::Get(inet::FtpConnection& conn, const std::string& remote,
                         const std::string& local, int item) {
  if (item >= 0) ui_.Progress({TransferEvent::kFileStart, item});
  const bool ok = conn.GetFile(remote, local, false, FileProgress());
  if (item >= 0) ui_.Progress({TransferEvent::kFileEnd, item});
  // A file that did not arrive whole is not there; say so rather than leave the user to find
  // it missing.
  if (!ok && !cancelled_) ui_.InetError(inet::LastError(), inet::LastResponseInfo());
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Commands

TransferEngine::Outcome TransferEngine::Upload(const std::vector<TransferItem>& items,
                                               bool fromOutside, const std::string& serverDir,
                                               const std::string& folderTree) {
  std::unique_ptr<inet::FtpConnection> conn;
  if (const Outcome refused = OpenIn(conn, serverDir); refused != Outcome::kDone) return refused;
  bool yes = false;
  for (size_t i = 0; i < items.size() && !cancelled_; ++i) {
    const TransferItem& item = items[i];
    const int index = static_cast<int>(i);
    if (!item.folder) {
      if (!Put(*conn, item.path, item.name, index)) ui_.InetError(inet::LastError(), inet::LastResponseInfo());
      ui_.Progress({TransferEvent::kFileEnd, index});
      continue;
    }
    if (fromOutside) ui_.Progress({TransferEvent::kFileEnd, index});  // a dropped folder counts too
    if (!yes) {
      const host::MsgAnswer a = ui_.Message(
          "フォルダを保存します。\r\n配下に含まれるフォルダおよびファイルが\r\n全て保存されます。 "
          "よろしいですか？",
          host::MsgButtons::YesNoCancel, host::MsgIcon::Information, "共有書庫 - フォルダの保存");
      if (a == host::MsgAnswer::Cancel) return Outcome::kStopped;
      if (a != host::MsgAnswer::Yes) continue;
      yes = true;
    }
    lngDupFolderAnswer = 0;
    if (Folder_UPLOAD(*conn, item.path, folderTree)) {
      ui_.Progress({TransferEvent::kFolderDone, index});
    } else {
      ui_.Message("フォルダを登録できませんでした。", host::MsgButtons::YesNoCancel,
                  host::MsgIcon::Exclamation, "共有書庫 - フォルダの登録");
    }
    conn->SetCurrentDirectory(serverDir);
  }
  return Outcome::kDone;
}

TransferEngine::Outcome TransferEngine::Download(const std::vector<TransferItem>& items,
                                                 const std::string& serverDir,
                                                 const std::string& localDir) {
  std::unique_ptr<inet::FtpConnection> conn;
  if (const Outcome refused = OpenIn(conn, serverDir); refused != Outcome::kDone) return refused;
  for (size_t i = 0; i < items.size() && !cancelled_; ++i) {
    const TransferItem& item = items[i];
    if (item.folder) {
      lngOverwriteMode = 0;
      Folder_DOWNLOAD(item.path, item.name, localDir, serverDir);
      if (lngOverwriteMode == 9) ui_.Progress({TransferEvent::kLocalChanged});
      continue;
    }
    if (!inet::IsPlainName(item.name)) continue;
    Get(*conn, item.name, Join(localDir, item.name), static_cast<int>(i));
  }
  return Outcome::kDone;
}

void TransferEngine::Delete(const std::vector<TransferItem>& items, const std::string& serverDir,
                            const std::string& folderTree) {
  std::unique_ptr<inet::FtpConnection> conn;
  if (!Open(conn) || serverDir.empty()) return;
  conn->SetCurrentDirectory(serverDir);
  for (size_t i = 0; i < items.size() && !cancelled_; ++i) {
    const TransferItem& item = items[i];
    if (!item.folder) {
      if (!conn->DeleteFile(item.path)) ui_.InetError(inet::LastError(), inet::LastResponseInfo());
      continue;
    }
    if (Folder_DELETE(item.path, folderTree, serverDir)) {
      ui_.Progress({TransferEvent::kFolderDone, static_cast<int>(i)});
    }
    conn->SetCurrentDirectory(serverDir);
  }
}

bool TransferEngine::RenameFile(const std::string& serverDir, const std::string& from,
                                const std::string& to, int& error) {
  error = 0;
  std::unique_ptr<inet::FtpConnection> conn;
  if (!Open(conn)) return false;
  conn->SetCurrentDirectory(serverDir);
  if (conn->RenameFile(from, to)) return true;
  error = conn->LastError();
  return false;
}

// ---------------------------------------------------------------------------------------------
// The recursive procedures

bool TransferEngine::Folder_UPLOAD(inet::FtpConnection& hFTP, const std::string& org,
                                   const std::string& sJoi_Tree) {
  if (sJoi_Tree.size() >= 199) {
    ui_.Message(kTooDeep, host::MsgButtons::Ok, host::MsgIcon::None, "");
    return true;
  }
  if (cancelled_) return false;
  std::vector<LocalEntry> entries;
  if (!ListLocal(org, entries)) return false;
  const std::string entry = hFTP.CurrentDirectory();
  const std::string name = fs::path(org).filename().string();
  const std::string cab = CabinetCode();
  const std::string reply = Request(CreateFolderQuery(cab, sJoi_Tree, docs::UrlEncode(name)));
  if (reply.empty()) return false;
  std::string code;
  if (reply.find("ERROR:FOLDER_duplication") != std::string::npos) {
    if (lngDupFolderAnswer != 2) {
      const int answer = ui_.DuplicateFolder(name);
      if (answer >= 0) lngDupFolderAnswer = answer;
    }
    if (lngDupFolderAnswer <= 0) return true;
    std::vector<std::vector<std::string>> rows;
    const std::string failed = SubFolders(sJoi_Tree.empty() ? "" : Last(sJoi_Tree, 9), rows);
    if (!failed.empty()) {
      ui_.Message(failed + "\r\n" + kListFailed, host::MsgButtons::Ok, host::MsgIcon::None,
                  kServiceTitle);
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
  } else if (docs::IsErrorReply(reply) || !inet::IsPlainName(reply)) {
    // A failure text is never a folder code: the files would land in the receiving folder.
    ui_.Message(reply + "\r\n" + "フォルダの作成でエラーが発生しました。", host::MsgButtons::Ok,
                host::MsgIcon::None, kServiceTitle);
    return false;
  } else {
    code = reply;
  }
  const std::string ownTree = sJoi_Tree.empty() ? code : sJoi_Tree + "/" + code;
  // Without the new folder's directory the files would land in the receiving folder.
  if (!hFTP.SetCurrentDirectory(entry + "/" + code)) return false;
  for (const LocalEntry& e : entries) {
    if (cancelled_) break;
    if (!e.folder) Put(hFTP, org + "/" + e.name, e.name, -1);
  }
  for (const LocalEntry& e : entries) {
    if (cancelled_) break;
    if (e.folder) Folder_UPLOAD(hFTP, org + "/" + e.name, ownTree);
  }
  hFTP.SetCurrentDirectory(entry);
  return true;
}

bool TransferEngine::Folder_DOWNLOAD(const std::string& SelectFolderCD,
                                     const std::string& SelectFolderNM,
                                     const std::string& CurrentLocal,
                                     const std::string& ParentServer) {
  if (cancelled_) return false;
  // A name from the service becomes a local folder name: one plain name only.
  if (!inet::IsPlainName(SelectFolderNM) || !inet::IsPlainName(SelectFolderCD)) return false;
  std::unique_ptr<inet::FtpConnection> conn;
  if (!Open(conn)) return false;
  conn->SetCurrentDirectory(ParentServer);
  const std::string parentDir = conn->CurrentDirectory();
  const std::string local = CurrentLocal + "/" + SelectFolderNM;
  struct stat st {};
  if (::lstat(local.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return false;  // a file or a link of that name stays as it is
    if (lngOverwriteMode == 0) {
      const host::MsgAnswer a =
          ui_.Message("指定のフォルダは、既に存在しています。上書きましますか？",
                      host::MsgButtons::YesNoCancel, host::MsgIcon::Question,
                      "共有書庫 - フォルダのダウンロード");
      if (a == host::MsgAnswer::Yes) {
        lngOverwriteMode = 1;
      } else if (a == host::MsgAnswer::No) {
        return true;
      } else {
        lngOverwriteMode = 9;
        return true;
      }
    }
  } else if (::mkdir(local.c_str(), 0777) != 0) {
    return false;
  }
  std::vector<std::vector<std::string>> rows;
  const std::string failed = SubFolders(SelectFolderCD, rows);
  if (!failed.empty()) {
    lngOverwriteMode = 9;
    ui_.Message(failed + "\r\n" + kListFailed, host::MsgButtons::Ok, host::MsgIcon::None,
                kServiceTitle);
    return false;
  }
  conn.reset();
  if (!Open(conn)) {
    ui_.Message("FTPハンドル消失", host::MsgButtons::Ok, host::MsgIcon::None, "");
    return true;
  }
  const std::string here = parentDir + "/" + SelectFolderCD;
  std::vector<inet::FtpFindData> entries;
  if (conn->SetCurrentDirectory(here)) conn->FindFiles("", entries);
  for (const inet::FtpFindData& e : entries) {
    if (cancelled_) break;
    if (e.attributes & inet::kAttrDirectory) {
      for (const auto& row : rows) {
        if (row[0] != e.name) continue;
        Folder_DOWNLOAD(row[0], row[1], local, here);
        if (lngOverwriteMode == 9) return true;
      }
    } else {
      Get(*conn, e.name, local + "/" + e.name, -1);
    }
  }
  return true;
}

bool TransferEngine::Folder_DELETE(const std::string& org, const std::string& sJoi_Tree,
                                   const std::string& strParentDir) {
  if (cancelled_) return false;
  if (!inet::IsPlainName(org)) return false;
  {
    std::unique_ptr<inet::FtpConnection> conn;
    if (!Open(conn)) return false;
    std::vector<inet::FtpFindData> entries;
    if (conn->SetCurrentDirectory(strParentDir + "/" + org)) conn->FindFiles("", entries);
    const std::string childTree = sJoi_Tree.empty() ? org : sJoi_Tree + "/" + org;
    for (const inet::FtpFindData& e : entries) {
      if (!(e.attributes & inet::kAttrDirectory)) continue;
      if (!Folder_DELETE(e.name, childTree, strParentDir + "/" + org)) return false;
    }
  }
  const std::string reply = Request(DeleteFolderQuery(CabinetCode(), sJoi_Tree, org));
  if (reply.empty()) return false;
  if (docs::IsErrorReply(reply)) {
    ui_.Message(reply + "\r\n" + "フォルダの削除でエラーが発生しました。", host::MsgButtons::Ok,
                host::MsgIcon::None, kServiceTitle);
    return false;
  }
  return true;
}

}  // namespace filedrop
