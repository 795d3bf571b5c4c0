// The folder tool's transfer engine: the upload, download and delete commands with their folder
// recursions and the cabinet service requests, without any widget. It owns the FTP connections
// of one command (the window's browsing connection is never shared with it) and may run on any
// thread: every question and message goes to the window through TransferUi, and progress is
// told through it as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/prompter.h"
#include "platform/inet/ftp.h"

namespace filedrop {

// What the engine reports while it works.
struct TransferEvent {
  enum Kind {
    kFileStart,    // `item` (an index into the command's items) starts to be sent or fetched
    kBytes,        // bytes of the current file: done of total (total 0 when unknown)
    kFileEnd,      // `item` is done (sent, fetched or failed)
    kFolderDone,   // a top-level folder was handed over with success
    kLocalChanged  // the local folder changed half-way (a cancelled folder download)
  };
  Kind kind;
  int item = -1;
  int64_t done = 0, total = 0;
};

// The window side of the engine: questions, messages and progress. Called on the engine's
// thread; an implementation that shows widgets passes the calls to its own thread.
class TransferUi {
 public:
  virtual ~TransferUi() = default;
  // The duplicate-folder question: 1 yes, 2 yes to all, 0 cancel, -1 closed without an answer.
  virtual int DuplicateFolder(const std::string& folderName) = 0;
  virtual host::MsgAnswer Message(const std::string& text, host::MsgButtons buttons,
                                  host::MsgIcon icon, const std::string& title) = 0;
  // The message of a failed FTP call (error number and the server's reply).
  virtual void InetError(int error, const std::string& response) = 0;
  virtual void Progress(const TransferEvent& event) = 0;
};

// Where the engine works: the cabinet service and the FTP server of the document.
struct TransferSite {
  std::string hostName;     // "host" or "host:port" of the cabinet service; its host part is the FTP server
  std::string requestASP;   // the service's page
  std::string cabinetPath;  // "...cabinetNNNN" of the open cabinet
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

class TransferEngine {
 public:
  TransferEngine(TransferSite site, TransferUi& ui);

  // How an upload ended: whole (the window refreshes its panes), or stopped early.
  enum class Outcome { kDone, kNoConnection, kStopped };
  // Sends the items into serverDir (the folder question, Folder_UPLOAD per folder, the
  // connection message). `fromOutside`: dropped paths, where folders count for progress too.
  Outcome Upload(const std::vector<TransferItem>& items, bool fromOutside,
                 const std::string& serverDir, const std::string& folderTree);
  // Fetches the items of serverDir into localDir (Folder_DOWNLOAD per folder).
  Outcome Download(const std::vector<TransferItem>& items, const std::string& serverDir,
                   const std::string& localDir);
  // Deletes the items of serverDir (files on the FTP server, folders through Folder_DELETE).
  void Delete(const std::vector<TransferItem>& items, const std::string& serverDir,
              const std::string& folderTree);
  // Renames a file of serverDir; false with the FTP error number in `error`.
  bool RenameFile(const std::string& serverDir, const std::string& from, const std::string& to,
                  int& error);

  // The recursive procedures.
  bool Folder_UPLOAD(inet::FtpConnection& hFTP, const std::string& org, const std::string& sJoi_Tree);
  bool Folder_DOWNLOAD(const std::string& SelectFolderCD, const std::string& SelectFolderNM,
                       const std::string& CurrentLocal, const std::string& ParentServer);
  bool Folder_DELETE(const std::string& org, const std::string& sJoi_Tree,
                     const std::string& strParentDir);

  // The answers that outlive one folder (see the document's fields of the same names).
  long lngDupFolderAnswer = 0;
  long lngOverwriteMode = 0;

  // Ends the work at the next file or folder (and the running file at its next block).
  void Cancel() { cancelled_ = true; }
  bool Cancelled() const { return cancelled_; }

  // The service request of the engine: query in, reply out.
  std::string Request(const std::string& query);

 private:
  bool Open(std::unique_ptr<inet::FtpConnection>& conn);
  // Opens a connection standing in serverDir for a transfer: kDone when it does, else what the
  // transfer ends with (no connection, said to the user; or no folder to stand in).
  Outcome OpenIn(std::unique_ptr<inet::FtpConnection>& conn, const std::string& serverDir);
  std::string SubFolders(const std::string& code, std::vector<std::vector<std::string>>& rows);
  // A progress callback of one file that reports its bytes and stops on Cancel.
  inet::FtpProgress FileProgress();
  bool Put(inet::FtpConnection& conn, const std::string& local, const std::string& remote, int item);
  bool Get(inet::FtpConnection& conn, const std::string& remote, const std::string& local, int item);
  std::string CabinetCode() const;

  TransferSite site_;
  TransferUi& ui_;
  inet::FtpSession session_;
  std::atomic<bool> cancelled_{false};
};

// The entries of a local folder in the file system's order (without "." and ".."): links are
// taken only when they lead to a file inside the folder. False when the folder cannot be read.
struct LocalEntry {
  std::string name;
  bool folder;
};
bool ListLocal(const std::string& dir, std::vector<LocalEntry>& out);

}  // namespace filedrop
