// The folder tool's engine: every request the tool makes of the cabinet service and of the FTP
// server (the server pane's listing, transfers, deletions, folder requests) and the copies of
// files dropped from other programs, without any widget and without any text for the user.
// One engine serves one command: it owns the FTP connections of that command (never the
// window's) and may run on any thread. It asks its questions and tells every item's failure
// through EngineUi, in types; the window puts them in words.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/inet/ftp.h"

namespace filedrop {

enum class YesNoCancel { kYes, kNo, kCancel };
// The answer to the duplicate-folder question of an upload (frmDialog); it also holds for the
// rest of a top-level folder's tree when it is kYesToAll.
enum class DuplicateAnswer { kCancel, kYes, kYesToAll };
// A download's state for local folders that exist: ask, overwrite without asking, or the user
// cancelled (the rest of the top-level folder's tree is skipped).
enum class OverwriteMode { kAsk, kOverwrite, kCancelled };

// What went wrong, as the window needs it to say so.
struct Failure {
  enum Kind {
    kNoFtpConnection,  // the FTP connection of a command could not be made
    kTooDeep,          // a folder would land deeper than 20 levels: nothing of it is sent
    kFolderList,       // the service's list of sub-folders failed: `reply`
    kFolderCreate,     // the service made no new folder: `reply` (empty when it said nothing)
    kFolderDelete,     // the service deleted no folder: `reply` (empty when it said nothing)
    kConnectionLost,   // the second connection of a download level could not be made
    kItem,             // a file or folder of the command failed: `error` and the server's `reply`
    kFolderNotSent,    // a folder of an upload's selection did not arrive whole
    kFolderGone,       // a server folder of the command cannot be entered (`item` names it, ""
                       // for the folder the pane shows), with the server's `error` and `reply`:
                       // the command ends there, nothing of it lands elsewhere
    kTempLeft,         // a failed upload's temporary file could not be removed from the server:
                       // `item` is its path there (told even after a cancel)
    kNotFetched,       // a directory of a downloaded folder that is no folder of the service (a
                       // hidden one, one another client made), or a link the server refuses to
                       // send as a file (one to a folder, or leading nowhere): `item` names it;
                       // it is not fetched
    kNotListed,        // a line of a downloaded folder's listing that names no entry it can
                       // read: what it stands for is not fetched; `item` names the folder
    kKeptChanged,      // a local file the command would have removed (a moved source, or what a
                       // failed copy wrote) changed after the copy read or wrote it: it is kept,
                       // and `item` is its full path (told even after a cancel)
    kNotSent,          // an item to upload that is neither a regular file nor a folder (a named
                       // pipe, a device, a socket, a link that is not followed): skipped, `item`
                       // names it
    kRenameLeft,       // a server rename could not end: the file stays under the visible name
                       // `item` (its path on the server), which the user must rename back
  };
  Kind kind;
  // The item: its path below the folder the command works in ("議事録/第1回/メモ.txt"), and
  // whether it lies inside a folder of the command's selection.
  std::string item;
  bool nested = false;
  int error = 0;  // the FTP layer's number (inet::kErr...)
  std::string reply;

  explicit Failure(Kind k, std::string i = "", bool n = false, int e = 0, std::string r = "")
      : kind(k), item(std::move(i)), nested(n), error(e), reply(std::move(r)) {}
};

// What the engine reports while it works.
struct TransferEvent {
  enum Kind {
    kFileStart,    // `item` (an index into the command's items) starts to be sent or fetched
    kBytes,        // bytes of the current file: done of total
    kFileEnd,      // `item` is done (sent, fetched or failed)
    kFolderDone,   // a top-level folder was handed over with success
    kLocalChanged  // the local folder changed half-way (a cancelled folder download)
  };
  Kind kind;
  int item = -1;
  int64_t done = 0, total = 0;
};

// The window's side: questions, failures and progress. Called on the engine's thread; an
// implementation that shows widgets passes the calls to its own thread. A question asked after
// the engine was cancelled is answered by the engine itself (cancel).
class EngineUi {
 public:
  virtual ~EngineUi() = default;
  // Before the first folder of an upload: send folders with everything below them?
  virtual YesNoCancel SaveFolders() = 0;
  // A folder of that name exists on the server; no answer when the question was closed.
  virtual std::optional<DuplicateAnswer> DuplicateFolder(const std::string& name) = 0;
  // The local folder a download goes into exists: overwrite its files?
  virtual YesNoCancel LocalFolderExists(const std::string& name) = 0;
  virtual void Failed(const Failure& failure) = 0;
  virtual void Progress(const TransferEvent& event) = 0;
};

// Where the engine works: the cabinet service and the FTP server of the document.
struct TransferSite {
  std::string hostName;     // "host" or "host:port" of the cabinet service; its host part is the FTP server
  std::string requestASP;   // the service's page
  std::string cabinetPath;  // "...cabinetNNNN" of the open cabinet ("" at the cabinet list)
  inet::FtpSessionOptions ftp;
  // The server folder as the window listed it: the engine's connections send those names'
  // listed bytes and check downloads against the listed sizes.
  std::string listedDir;
  std::vector<inet::FtpFindData> listed;
};

// One item of a command: a local path and name for an upload, the FTP name (a folder's code)
// and the shown name for a download or a delete.
struct TransferItem {
  std::string path, name;
  bool folder = false;
};

// One row of the server pane.
struct ServerEntry {
  enum Kind { kCabinet, kFolder, kFile };
  Kind kind = kFile;
  std::string code;                // the row's key without its letter: directory, folder code or file name
  std::string name;                // what the row shows
  std::string right, basePath;     // a cabinet's access right and HTTP base path
  int64_t size = 0;                // a file's bytes
  inet::FtpTime lastWrite;
};

struct ServerListing {
  enum Status {
    kListed,         // the rows (maybe none)
    kServiceFailed,  // the service's count or page request failed: `reply`
    kNoConnection,   // the FTP connection could not be made
    kListingFailed,  // the FTP listing failed on a limit or a lost connection: `error`, `reply`
  };
  Status status = kListed;
  std::string reply;
  int error = 0;
  std::vector<ServerEntry> entries;
  // The listing as the FTP server gave it, for the connections of later commands.
  std::string listedDir;
  std::vector<inet::FtpFindData> listed;
};

class TransferEngine {
 public:
  TransferEngine(TransferSite site, EngineUi& ui);

  // How a command ended: whole, whole but with failed items (each one told), stopped before
  // its end by the user or by a server folder that cannot be entered (told), without an FTP
  // connection (told), or cancelled.
  enum class Outcome { kDone, kFailed, kNoConnection, kStopped, kCancelled };
  // Sends the items into serverDir (the folder question, Folder_UPLOAD per folder). `fromOutside`:
  // dropped paths, where folders count for progress too.
  [[nodiscard]]
  Outcome Upload(const std::vector<TransferItem>& items, bool fromOutside,
                 const std::string& serverDir, const std::string& folderTree);
  // Fetches the items of serverDir into localDir (Folder_DOWNLOAD per folder). A folder that is
  // not there yet is built as a dropped folder's copy is (StartInterim) and placed once every
  // file in it arrived whole; a failed, cancelled or refused one is taken back (TakeBack). One
  // that is there takes the files as they arrive, once the user agrees (LocalFolderExists).
  [[nodiscard]]
  Outcome Download(const std::vector<TransferItem>& items, const std::string& serverDir,
                   const std::string& localDir);
  // Deletes the items of serverDir (files on the FTP server, folders through Folder_DELETE).
  [[nodiscard]]
  Outcome Delete(const std::vector<TransferItem>& items, const std::string& serverDir,
                 const std::string& folderTree);
  // Renames a file of serverDir; false with the FTP error number in `error` (0 when no
  // connection could be made, or when serverDir cannot be entered: that is told). A new name
  // that inet::IsNewName refuses is never sent (kErrInvalidName). A rename that leaves the file
  // under its interim name tells it (kRenameLeft).
  [[nodiscard]]
  bool RenameFile(const std::string& serverDir, const std::string& from, const std::string& to,
                  int& error);
  // Copies (effect bit 1) or moves (bit 2) local paths into localDir, never over an existing
  // item; a path that cannot be copied or moved is told as a failed item.
  [[nodiscard]]
  Outcome CopyIn(const std::vector<std::string>& paths, const std::string& localDir, int effect);
  // What a local entry was when a copy read or wrote it. A removal goes only where the name
  // still holds exactly that entry: one saved again or replaced since stays. The change time
  // counts too: a rewrite of the same size whose writer put the old modification time back
  // still moves it.
  struct Stamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  // One entry a local copy made (`to`) from `from`, with each side as the copy saw it: the
  // source as read when the copy was made, the target as the copy left it.
  struct Copied {
    std::filesystem::path from, to;
    bool folder = false;
    Stamp fromStamp, toStamp;
  };

  // The server pane's rows of serverDir: the service's cabinets (at the cabinet list) or the
  // open folder's sub-folders, each shown when a plain directory of its code is listed, then
  // the files (inside a cabinet).
  [[nodiscard]]
  ServerListing ListServer(const std::string& serverDir, bool cabinetList,
                           const std::string& openFolder);

  // The service requests of the server pane, each answering the service's reply. A folder's
  // new name that inet::IsNewName refuses is never sent: the answer is "" (no folder).
  [[nodiscard]] std::string Request(const std::string& query);
  [[nodiscard]] std::string FolderInfo(const std::string& code);
  [[nodiscard]] std::string CreateFolder(const std::string& tree, const std::string& name);
  [[nodiscard]]
  std::string RenameFolder(const std::string& tree, const std::string& code,
                           const std::string& name, const std::string& ymd, const std::string& hms);

  // The recursive procedures.
  [[nodiscard]]
  bool Folder_UPLOAD(inet::FtpConnection& hFTP, const std::string& org, const std::string& sJoi_Tree);
  [[nodiscard]]
  bool Folder_DOWNLOAD(const std::string& SelectFolderCD, const std::string& SelectFolderNM,
                       const std::string& CurrentLocal, const std::string& ParentServer);
  [[nodiscard]]
  bool Folder_DELETE(const std::string& org, const std::string& sJoi_Tree,
                     const std::string& strParentDir);

  // The answers that outlive one folder (lngDupFolderAnswer, lngOverwriteMode); the commands
  // reset them before each top-level folder.
  DuplicateAnswer dupFolderAnswer = DuplicateAnswer::kCancel;
  OverwriteMode overwriteMode = OverwriteMode::kAsk;

  // Ends the work: the running FTP call within about a second (its connection is dropped), the
  // rest before it starts; a file being sent never replaces its server file (its temporary
  // file is removed), one being fetched never reaches its name. Safe from any thread.
  void Cancel() { cancelled_->store(true); }
  bool Cancelled() const { return cancelled_->load(); }

  // Asked before every local change a command makes (a folder made, a file or link copied, a
  // copied file given its real name, a move's rename, a removal, each removed file once it was
  // checked ("unlink")), with what the change is and
  // its path; a non-zero answer is an errno with which that change fails, unmade. The seam
  // through which tests count the steps of a command, and fail or cancel at each one in turn.
  std::function<int(const std::string& change, const std::string& path)> beforeLocalChange;

 private:
  [[nodiscard]] bool Open(std::unique_ptr<inet::FtpConnection>& conn);
  // Opens a connection standing in serverDir for a command: kDone when it does, else what the
  // command ends with.
  [[nodiscard]]
  Outcome OpenIn(std::unique_ptr<inet::FtpConnection>& conn, const std::string& serverDir);
  [[nodiscard]]
  std::string SubFolders(const std::string& code, std::vector<std::vector<std::string>>& rows);
  // A progress callback of one file that reports its bytes.
  inet::FtpProgress FileProgress();
  // A file of the command: `item` its index (-1 inside a folder), `shown` its path as told;
  // its target is claimed from `targets` (the listing of the connection's current folder) right
  // before it is sent, and a file that landed is marked stored there, both under `targetsMutex`.
  // Safe on several connections at once: it tells the window under uiMutex_.
  [[nodiscard]]
  bool Put(inet::FtpConnection& conn, const std::string& local, const std::string& remote, int item,
           const std::string& shown, inet::UploadTargets& targets, std::mutex& targetsMutex);
  // One file of a batch sent into one server folder.
  struct PutJob {
    std::string local, remote;
    int item;  // the command's item (-1 inside a folder): its start and end are told
    std::string shown;
  };
  // Sends the files into the current folder of `conn`, whose listing `targets` holds: each
  // file's target is claimed when it is sent. A batch of many files goes over several
  // connections side by side (as many as the server grants, up to a few): the files whose names
  // a server could take for one name (case, trailing dots and blanks) go on one connection in
  // their order, so each such set ends as it would on one connection. Answers how many files
  // the server holds whole; `failed` is set when one failed.
  size_t PutAll(inet::FtpConnection& conn, const std::vector<PutJob>& jobs,
                inet::UploadTargets& targets, bool& failed);
  // The targets of `files` files sent into the connection's current folder, from its fresh
  // listing; a single file is sent unlisted and replaces a file of its name (a listing costs
  // what it saves).
  inet::UploadTargets TargetsHere(inet::FtpConnection& conn, size_t files);
  // A local file this command already fetched is never written again: the second server name
  // for it fails as a name clash. `link`: the listing showed a link, which may lead to a folder;
  // one the server refuses to send as a file is told as what can never be fetched (kNotFetched),
  // and the folder being built is not given up for it.
  [[nodiscard]]
  bool Get(inet::FtpConnection& conn, const std::string& remote, const std::string& local, int item,
           const std::string& shown, bool link = false);
  void ItemFailed(const std::string& shown, bool nested, int error, const std::string& reply);
  // An item that is no regular file or folder: skipped, and told.
  void NotSent(const std::string& shown, bool nested);
  // Makes `dir` the connection's current directory; when the server refuses, tells it (`shown`
  // names the folder, "" the one the pane shows) and stops the command.
  [[nodiscard]] bool Enter(inet::FtpConnection& conn, const std::string& dir,
                           const std::string& shown);
  // True once the command must not go on: cancelled, or a folder it works in is gone.
  bool Halted() const { return Cancelled() || lost_; }
  // Asks beforeLocalChange about one local change: false with `ec` set when it must fail.
  [[nodiscard]] bool MayChange(const char* change, const std::filesystem::path& path,
                               std::error_code& ec);
  // Copies a file, link or whole folder (links as links) to `to`, which must not exist yet. A
  // folder is built as StartInterim says and placed by PlaceInterim. Checks the cancel flag
  // between files. `made`: every entry this copy made, in the order made (a folder before what
  // it holds), with the entry it copies, each where it is now (under the interim name unless
  // the copy was placed); true answers a copy that is complete and placed.
  [[nodiscard]] bool CopyTree(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::error_code& ec, std::vector<Copied>& made);
  // A new folder (a dropped folder's copy, a downloaded folder) is built under a new hidden
  // interim name beside its target `to` (IsLocalTempName), so that it never mixes with another
  // one and nothing that looks like it is under the real name until it is whole. Makes that
  // empty folder (asked of beforeLocalChange as "mkdir" of `to`), with the permissions of `like`
  // (those the umask leaves when `like` is no folder), as the first entry of `made`.
  [[nodiscard]] bool StartInterim(const std::filesystem::path& to, const std::filesystem::path& like,
                                  std::vector<Copied>& made, std::error_code& ec);
  // Gives the finished interim folder (the first entry of `made`) the name `to`, never over an
  // entry that took that name meanwhile (EEXIST; asked of beforeLocalChange as "place"); the
  // entries of `made` then name where they are.
  [[nodiscard]] bool PlaceInterim(const std::filesystem::path& to, std::vector<Copied>& made,
                                  std::error_code& ec);
  // Takes away what a copy of `to` that did not complete made (asked of beforeLocalChange as
  // "remove" of `to`), only what is still as the copy left it: an entry another program saved
  // or put there stays, with the folders that hold it, and is told (kKeptChanged; an interim
  // folder that stays for it is named too). False when something stayed.
  bool TakeBack(const std::vector<Copied>& made, const std::filesystem::path& to);
  // One file or link copied to `to`, never over anything there; `entry` gets both sides'
  // stamps. Only a regular file or a link is copied (a named pipe would block the read).
  void CopyOne(const std::filesystem::path& from, const std::filesystem::path& to,
               std::error_code& ec, Copied& entry);
  // Removes, deepest first, exactly the entries of `made` on one side (sources or targets),
  // each only while its name still holds the entry the copy saw; one changed since is kept and
  // told; false when one was. `ec` gets the first error.
  [[nodiscard]] bool RemoveOnly(const std::vector<Copied>& made, bool sources, std::error_code& ec);
  // The path of a local path below the command's folder, as failures show it (a path in a
  // folder being built under its interim name as the folder's real one).
  std::string Shown(const std::string& path) const;
  // A local path inside the folder a download builds under its interim name, under the
  // folder's real name; any other path as it is.
  std::string RealPath(const std::string& path) const;
  // The body of Folder_DOWNLOAD once its local folder `into` is there (the user's, or one being
  // built under its interim name): the files and sub-folders of the server folder `here` fetched
  // into it, on a connection of their own (`conn`, the one that found `here`, goes first).
  [[nodiscard]] bool FetchFolder(const std::string& SelectFolderCD, const std::string& into,
                                 const std::string& here, std::unique_ptr<inet::FtpConnection> conn);
  // A download's failure that leaves the folder being built under its interim name incomplete
  // (a file not fetched, a listing or connection lost), as opposed to an entry that can never
  // land (a name clash, a directory that is no folder of the service), which is told and
  // leaves the rest to be placed.
  void Broken() {
    if (building_) building_->broken = true;
  }
  std::string CabinetCode() const;
  Outcome Ended(bool failed) const;

  TransferSite site_;
  EngineUi& ui_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  inet::FtpSession session_;
  std::string base_;  // the local folder the command's items lie in
  bool lost_ = false;  // a server folder of the command could not be entered
  // The local files this download has written: two server names that map to one local name
  // (two byte forms of one character) never go into one file.
  std::unordered_set<std::string> fetched_;
  // The folder a download builds under its interim name, while it does: its real name, what
  // it made so far, and whether a failure left it incomplete. Inside it sub-folders are made
  // directly; it is placed when whole and taken back otherwise.
  struct Building {
    std::filesystem::path to;
    std::vector<Copied> made;
    bool broken = false;
  };
  Building* building_ = nullptr;
  // Held while the window is told something: an upload's connections tell it one at a time.
  std::mutex uiMutex_;
};

// The entries of a local folder in the file system's order (without "." and ".."): links are
// taken only when they lead to a file inside the folder. False when the folder cannot be read.
struct LocalEntry {
  std::string name;
  bool folder;
};
// `others`, when given, gets the names of the entries that are never sent: no file or folder
// (named pipes, devices, sockets), or a link that is not taken.
[[nodiscard]] bool ListLocal(const std::string& dir, std::vector<LocalEntry>& out,
                             std::vector<std::string>* others = nullptr);

// True for the hidden name under which a local file is written until it is whole (a dropped
// copy, a download), and a dropped or downloaded folder built until it is whole: ".part-" and
// six letters or digits. A name of this form in a local folder is what a copy or download that
// died half way left; it is never the real name.
[[nodiscard]] bool IsLocalTempName(std::string_view name);

}  // namespace filedrop
