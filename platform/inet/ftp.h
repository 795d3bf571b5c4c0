// FTP in the shape of the WinINet FTP functions, over libcurl.
//
// An FtpSession stands for the internet handle: it holds what every connection made on it
// shares (agent name, port, transfer mode). An FtpConnection stands for one FTP connection:
// it logs in when it connects, keeps its own current directory (starting at the directory the
// server puts the login in) and turns every path into an absolute one before it reaches the
// server, so the server's idea of the current directory never matters. The control connection
// stays open between the calls of one FtpConnection and is closed (QUIT) by Close or by the
// destructor, on every path.
//
// Names and paths are UTF-8 inside the program and CP932 on the wire. Transfers are binary.
// CP932 has more than one code for some characters (the NEC-selected and the IBM extensions,
// NEC's row 13 and JIS row 2), so the UTF-8 form of a name the server lists does not always
// convert back to the server's bytes. A connection therefore remembers the bytes of the names
// it listed (FindFiles, RememberListing) and sends those bytes whenever a path names a listed
// entry; the conversion from UTF-8 is used only for names it has not listed (a new upload, a
// new folder, a rename's new name) and for a name that two listed entries share in UTF-8 (the
// caller cannot tell which one it means).
//
// Deadlines: connecting and logging in must end within connectTimeoutSeconds; every command
// must be answered, and every listing and transfer must move data, within stallTimeoutSeconds;
// a listing must end within listingTimeoutSeconds. A call that misses one fails with kErrTimeout
// and the connection is dropped (the next call connects and logs in again). A listing also has
// a size bound (bytes and entries) and a download stops once it passes the size its server
// announced or its folder's listing showed, so no server can make a call grow without end.
//
// Failures answer false and record a WinINet-style error number and the server's last reply to
// the failed call (empty when the call failed before the server answered, or refused locally);
// both are kept per connection and, like the platform's last-error value, per thread
// (LastError(), LastResponseInfo()), so a caller can read them after the failed call just as
// the system's code reads the last error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace inet {

// Error numbers, as WinINet and the platform number them.
constexpr int kErrNone = 0;
constexpr int kErrFileNotFound = 2;          // a local file to send is missing
constexpr int kErrAccessDenied = 5;          // a local file cannot be opened or written
constexpr int kErrNoMoreFiles = 18;          // a listing with no entries
constexpr int kErrFileExists = 80;           // the local target exists and must not be replaced
constexpr int kErrDiskFull = 112;
constexpr int kErrInvalidName = 123;         // a name the layer refuses to send or to write
constexpr int kErrNameTooLong = 206;         // a local name longer than the file system holds
constexpr int kErrTimeout = 12002;
constexpr int kErrExtended = 12003;          // the server refused: see LastResponseInfo()
constexpr int kErrInternal = 12004;
constexpr int kErrInvalidUrl = 12005;
constexpr int kErrUnrecognizedScheme = 12006;
constexpr int kErrNameNotResolved = 12007;
constexpr int kErrLoginFailure = 12015;
constexpr int kErrOperationCancelled = 12017;  // cancelled (a progress callback answered
                                               // false, or the session's cancel flag), or a
                                               // listing passed its size bound
constexpr int kErrIncorrectHandleState = 12019;
constexpr int kErrCannotConnect = 12029;
constexpr int kErrConnectionAborted = 12030;  // also: a download not of its announced size
constexpr int kErrConnectionReset = 12031;
constexpr int kErrFtpDropped = 12111;
// This layer's own: a listed file that the server now gives another size (a delete refused).
constexpr int kErrFileChanged = 12900;
// This layer's own: a local file written to while it was sent (an upload refused).
constexpr int kErrLocalChanged = 12901;

// File attributes of a listed entry.
constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrNormal = 0x80;
// A symbolic link in a LIST listing: it may lead to a folder or a file, and its listed size is
// the link's own (the entry's size is -1). Nothing is sent over it.
constexpr uint32_t kAttrLink = 0x400;

// Calendar fields of a listed time, as the listing gives them (no time-zone conversion).
struct FtpTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct FtpFindData {
  std::string name;         // UTF-8, for display and for the calls of FtpConnection
  std::string rawName;      // the name's bytes as the server listed them (CP932)
  uint32_t attributes = 0;  // kAttrDirectory for a directory; kAttrNormal for a plain file
  int64_t size = 0;         // bytes; -1 where the listing gave none (an MLSD line without size)
  FtpTime lastWrite;
};

// Parses one line of LIST output (Unix "ls -l" form or the DOS form). Answers false for lines
// that are no entry ("total 12", blank lines), for "." and "..", for lines whose date, time or
// size is impossible (day 94, minute -1, a negative size), and for names that could not be used
// as a single name (see IsPlainName) or are no CP932 text. The name's bytes are kept in rawName
// and converted to UTF-8 in name. A Unix time without a year takes the year that puts it not
// more than a day after `now` (the listing's convention); `now` gives the current calendar
// fields.
[[nodiscard]] bool ParseListLine(std::string_view line, const FtpTime& now, FtpFindData& out);
// Parses a whole listing (lines separated by CRLF or LF) with ParseListLine.
std::vector<FtpFindData> ParseListing(std::string_view listing, const FtpTime& now);

// How a line of a listing was taken, for a caller that must know which names are there.
enum class LinePlace {
  kEntry,     // an entry, in `out`
  kNoEntry,   // a line that names no entry: blank, "total 12", the folder itself or its parent
  kUnplaced,  // a line the parser cannot place: it may stand for any name
};
// A LIST line: kEntry where ParseListLine takes it; blank lines, "total N" and well-formed
// lines of "." and ".." are kNoEntry; every other line is kUnplaced.
[[nodiscard]] LinePlace PlaceListLine(std::string_view line, const FtpTime& now, FtpFindData& out);
// An MLSD line: facts ("type=file;size=12;modify=20101206090500;"), one blank, the name. The
// entries of the folder itself and of its parent (type cdir, pdir) are kNoEntry; a line
// without that form, or whose name could not be used as a single name (see IsPlainName) or is
// no CP932 text, is kUnplaced. A line without the size fact gives size -1 (unknown).
[[nodiscard]] LinePlace PlaceMlsdLine(std::string_view line, FtpFindData& out);

// The form in which names are compared where a server may ignore case: the upper-case
// letters CP932 holds (ASCII, full-width Latin, Greek, Cyrillic, Roman numerals) made
// lower-case.
std::string FoldCase(std::string_view utf8);
// The form under which a server may take two names for one: letter case ignored (FoldCase),
// trailing dots and blanks (also the full-width blank) dropped. The one rule by which a name
// counts as taken on a server that may resolve it so: where a listed entry has the same form,
// the name may be that entry.
std::string SameNameKey(std::string_view utf8);

// True when `name` (UTF-8) may travel as one path component: not empty, not "." or "..",
// without "/", "\", NUL or control characters.
[[nodiscard]] bool IsPlainName(std::string_view name);

// True for the temporary names of uploads in progress (PutFile): ".upload-" (or "upload-", on
// a server that refuses to store names beginning with "."), twelve lower-case hexadecimal
// digits, ".part". Listings leave them out, so a half-sent file never shows, and no listed name
// can take one's place.
[[nodiscard]] bool IsUploadTempName(std::string_view name);

// True when `name` may be given to a new or renamed entry (a file sent, a rename's new name, a
// new folder): a plain name (IsPlainName) that is no upload's temporary name, which every
// listing hides, so that nothing is ever made or renamed out of sight, and that has a CP932
// form giving back the same text, so that the server stores the name the user gave and no
// byte of it is replaced on the way (a local name that is no UTF-8 text has none).
[[nodiscard]] bool IsNewName(std::string_view name);

// A path component that names the entry whose name has exactly these bytes on the wire
// (`raw`, as a listing gave it in FtpFindData::rawName). CP932 gives some characters two codes,
// so two entries can read alike; a caller that must act on one of them names it this way, and
// every call of FtpConnection sends those very bytes. No plain name (IsPlainName) ever has this
// form. Empty when `raw` could not travel as one name.
std::string ByteName(std::string_view raw);

// The interim name of a file whose rename changes letter case alone (FtpConnection::RenameFile):
// shown by every listing (no leading dot, no temporary-upload form), saying what it is, with a
// random part so that two renames never share one, and holding the old name:
// "名前変更中-1a2b3c4d-a.txt". It stays within 255 bytes both on the wire (CP932) and in UTF-8,
// so any server that holds the old name holds it: a longer old name keeps as many of its first
// characters as fit, followed by "…".
std::string RenameAsideName(std::string_view oldName);

// Gives the finished local file `tmp` the name `to`, never replacing anything there: renameat2
// with RENAME_NOREPLACE, or, on a file system without it, a hard link under the new name (which
// fails on any entry of that name) and then the temporary name removed. 0, or the errno.
int PlaceNoReplace(const std::string& tmp, const std::string& to);

// The last error number and server reply recorded on this thread.
int LastError();
std::string LastResponseInfo();
void SetLastError(int error, std::string response = "");

struct FtpSessionOptions {
  std::string agent = "FTP Operate";
  int port = 21;
  bool passive = false;        // active mode unless asked
  // Connecting and logging in must end within this time (kErrTimeout).
  long connectTimeoutSeconds = 10;
  // The no-progress limit: a command whose reply has not come, and a listing or transfer that
  // has moved less than minimumBytesPerSecond a second on average, for this long fail
  // (kErrTimeout). A server that sends a byte now and then makes no real progress, so a trickle
  // counts as a stall.
  long stallTimeoutSeconds = 60;
  long minimumBytesPerSecond = 1024;
  // A listing ends within this time, and holds at most this many bytes and entries (far above
  // any real folder); past one it fails (kErrTimeout, kErrOperationCancelled).
  long listingTimeoutSeconds = 120;
  int64_t listingMaxBytes = 64LL * 1024 * 1024;
  size_t listingMaxEntries = 200000;
  // When set, every call of a connection made on the session checks it about once a second and
  // fails with kErrOperationCancelled once it is true (a transfer in progress stops).
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // A folder of this machine where uploads write down each temporary name before its STOR,
  // and again once it is gone (renamed into place or removed); empty: nothing is written down.
  // A program killed mid-upload leaves its name written down: the next upload into that folder
  // of that server, by any program using the folder once the writer has ended, removes it.
  // Only names written down there are ever removed this way.
  std::string uploadRecordDir;
};

class FtpConnection;

// The internet handle. Open() always succeeds with libcurl available; it exists so that the
// document can keep a handle that is 0 until a listing opened it.
class FtpSession {
 public:
  explicit FtpSession(FtpSessionOptions options = {});
  const FtpSessionOptions& Options() const { return options_; }

 private:
  FtpSessionOptions options_;
};

// Progress callback of a transfer: bytes done and total (0 when unknown). Returning false
// cancels the transfer (error 12017).
using FtpProgress = std::function<bool(int64_t done, int64_t total)>;

class FtpConnection {
 public:
  FtpConnection();
  ~FtpConnection();
  FtpConnection(const FtpConnection&) = delete;
  FtpConnection& operator=(const FtpConnection&) = delete;

  // Connects to host (a name or address; no port) on the session's port and logs in; the
  // current directory becomes the server's login directory. An empty user logs in anonymously.
  [[nodiscard]]
  bool Connect(const FtpSession& session, const std::string& host, const std::string& user = "",
               const std::string& password = "");
  bool IsOpen() const;
  // Closes the control connection (QUIT). Safe to call more than once.
  void Close();

  // Changes the current directory; relative paths are taken from the current one. Fails
  // (12003 with the server's reply) when the server has no such directory.
  [[nodiscard]] bool SetCurrentDirectory(const std::string& path);
  const std::string& CurrentDirectory() const { return currentDir_; }
  // The absolute form of a path: "/" paths as they are, others under the current directory;
  // "." and ".." components resolved.
  std::string AbsolutePath(const std::string& path) const;

  // Lists a directory (the current one when `path` is empty). An empty listing answers false
  // with kErrNoMoreFiles, as a find that finds nothing does.
  [[nodiscard]] bool FindFiles(const std::string& path, std::vector<FtpFindData>& entries);

  // A fresh listing of a directory (the current one when `path` is empty) that shows hidden
  // entries too: MLSD where the server offers it (FEAT, asked once per connection), "LIST -a"
  // otherwise. An empty folder answers true with no entries.
  struct FullListing {
    std::vector<FtpFindData> entries;
    bool mlsd = false;      // the entries came from MLSD, which shows names beginning with "."
                            // (a server without it may take "LIST -a" as a plain LIST)
    bool unplaced = false;  // a line could not be placed (see LinePlace): any name may be there
  };
  [[nodiscard]] bool ListAll(const std::string& path, FullListing& out);

  // Teaches this connection the names and sizes that another connection listed in `dir` (as
  // FindFiles gave them, with rawName), so that later calls on those names send the listed
  // bytes and downloads check the listed size, as after a FindFiles of `dir` on this one.
  void RememberListing(const std::string& dir, const std::vector<FtpFindData>& entries);

  // Fetches a remote file into localPath. The bytes go to a temporary file beside localPath
  // (a short hidden name of its own, whatever the length of localPath's name) that is renamed
  // into place only when the transfer is complete, so a broken transfer never leaves a
  // truncated file under the real name nor harms the file it was to replace. Complete means the
  // server ended the transfer as done and the bytes received are as many as the listing of the
  // file's folder on this connection showed (then SIZE is not asked) or, for a size another
  // connection listed (RememberListing), as the server's SIZE (or transfer) reply announced, or
  // when it announced none, as that listing showed (the folder is listed first when neither
  // showed it; a file of no known size is never taken as whole); a shorter or longer file fails
  // with kErrConnectionAborted (a longer one as soon as it passes that size). With failIfExists
  // an existing localPath is never replaced (kErrFileExists). Without it, the file replaces only
  // the entry that held localPath when the call began (the same device and inode, looked at
  // right before the rename), and a name free then is taken only while still free: a file the
  // user saved under that name during the transfer is kept, and the call fails with
  // kErrFileExists (its temporary file removed). A local name longer than the file system
  // holds fails with kErrNameTooLong.
  [[nodiscard]]
  bool GetFile(const std::string& remote, const std::string& localPath, bool failIfExists,
               const FtpProgress& progress = nullptr);
  // Sends a local file as `remote`. The bytes always go to a temporary name in the target
  // folder (see IsUploadTempName) that is renamed onto `remote` (RNFR, RNTO) only once the
  // server ended the transfer as done and, where it answers SIZE, holds as many bytes as were
  // sent; so a broken, refused or cancelled upload never leaves a part under the real name, and
  // two uploads of one name never mix.
  // kMayExist: an existing file of that name is replaced.
  // kNew: the caller's listing showed the name free (UploadTargets decides), so nothing may be
  // replaced: right before the rename the server itself is asked about the name (SIZE, in the
  // transfer's own call; MDTM as well where SIZE does not settle it), and a name it holds,
  // however it resolves it, fails with kErrFileExists and replaces nothing; one its answers do
  // not settle fails too. FTP has no rename that refuses an existing name: a file another user
  // stores between that answer and the rename is still replaced.
  // kFolder: the caller's listing shows a folder of that name (also a link the server lists as
  // one, which its MDTM and SIZE would take for a free name): refused with kErrFileExists,
  // before anything is sent.
  // The bytes sent must be one version of the local file: where its size, modification or
  // change time after the transfer differ from those at its start (another program wrote to it
  // meanwhile), nothing is renamed and the call fails with kErrLocalChanged.
  // On a failure the temporary file is deleted again, also after a cancel (on the session's
  // deadlines, the cancel flag aside), and nothing else: a STOR never sent, or refused (4xx,
  // 5xx) before any transfer, wrote nothing. A temporary file that could not be removed is
  // named by LeftBehind(). A refused rename fails with kErrExtended and the reply.
  enum class Target { kMayExist, kNew, kFolder };
  [[nodiscard]]
  bool PutFile(const std::string& localPath, const std::string& remote,
               const FtpProgress& progress = nullptr, Target target = Target::kMayExist);
  // The name (UTF-8, in the target folder) under which the last failed PutFile or RenameFile
  // left a file on the server: a temporary file it could not remove, or the user's file under
  // a rename's interim name; empty when none is left.
  const std::string& LeftBehind() const { return leftBehind_; }
  // Deletes a file. A file of a listed name (FindFiles, RememberListing) whose size the server
  // gives otherwise than the listing showed is another file now (stored again since): it is
  // kept, and the call fails with kErrFileChanged. A file stored again with the same size, or on
  // a server that answers no SIZE, is not told apart.
  [[nodiscard]] bool DeleteFile(const std::string& remote);
  // Renames `from` to `to`, never over an existing entry: the server is asked about the new
  // name first (MDTM and SIZE, which resolve hidden, differently cased and trailing-dot names
  // as the server itself does): a name it knows fails with kErrFileExists, and one it does not
  // answer for (no MDTM, a refusal) with kErrExtended, before RNFR is sent. A name the server
  // calls free is taken only where the folder's fresh listing (hidden entries included) does not
  // hold it either, nor any entry other than the file itself under the same SameNameKey form: a
  // link to a folder, or one that leads nowhere, answers MDTM and SIZE as a free name does
  // (kErrFileExists; a listing that fails, fails the rename).
  // A change of letter case alone goes by an interim name that every listing shows
  // ("名前変更中-…-<old name>"); the file comes back under its old name only where the server
  // says that name is still free. Where it cannot end under either name, it stays under the
  // interim name, and LeftBehind() names it.
  [[nodiscard]] bool RenameFile(const std::string& from, const std::string& to);
  // Whether the server holds an entry of the name `path` resolves to: true with `taken` set
  // when its answers settle it, false when they do not (the caller takes the safe way).
  [[nodiscard]] bool NameTaken(const std::string& path, bool& taken);
  [[nodiscard]] bool CreateDirectory(const std::string& path);
  [[nodiscard]] bool RemoveDirectory(const std::string& path);

  int LastError() const { return lastError_; }
  const std::string& LastResponse() const { return lastResponse_; }

  struct Impl;

 private:
  bool Fail(int error);    // records the error with the server's reply to this call
  bool Refuse(int error);  // records an error found before anything was sent
  [[nodiscard]] bool Perform(int& error);
  // Closes the control connection at once, without a word to the server: the next call
  // connects and logs in again.
  void DropConnection();
  // Sends the commands from `dirWire` (as sent): a folder the connection stands in already
  // costs no CWD.
  [[nodiscard]]
  bool Quote(const std::vector<std::string>& commands, const std::string& dirWire = "/");
  // Quote for commands that change a name (DELE, RNFR/RNTO): false as well when the server
  // still answers for `goneWire`, the name the change took away, after saying it was done, or,
  // for a name listed as a folder or a link (whose MDTM cannot tell), when the folder's fresh
  // listing still holds it.
  // Not `cancellable`: a cancel does not cut the call, which waits for the server's replies.
  [[nodiscard]] bool Changed(std::vector<std::string> commands, const std::string& goneWire,
                             const std::string& dirWire = "/", bool cancellable = true);
  // Removes from the folder `dirWire` (as sent) the temporary files that ended programs wrote
  // down (FtpSessionOptions::uploadRecordDir) for this server and folder; once per folder and
  // connection. Failures are left for a later upload.
  void SweepLeftUploads(const std::string& dirWire);
  // The server's key in the written-down names: host, port and user.
  std::string ServerKey() const;
  // Sends the commands on the prepared handle; false with the error number when one fails.
  [[nodiscard]] bool SendCommands(const std::vector<std::string>& commands,
                                  const std::string& dirWire, int& error);
  // Lists the directory `wire` with `command` (LIST, or MLSD when `mlsd`) into entries;
  // `unplaced` tells whether a line could not be placed.
  [[nodiscard]] bool List(const std::string& wire, const char* command, bool mlsd,
                          std::vector<FtpFindData>& entries, bool& unplaced);
  // Whether the server offers MLSD (its FEAT reply names MLST or MLSD), asked once.
  bool OffersMlsd(const std::string& dirWire);
  // The size the server gives for the file `wire` (as sent), -1 when it gives none (no such
  // file, no SIZE); false when the call failed.
  [[nodiscard]] bool ServerSize(const std::string& wire, int64_t& size);
  // Deletes the temporary file a failed upload stored under wirePath, the cancel flag aside.
  // False when it could not be deleted.
  bool DiscardUpload(const std::string& wirePath);
  // Renames `from` to `to` (absolute, and as sent), names that differ in letter case alone and
  // that the server both answers for: by a fresh interim name, so that the file no longer
  // answers for itself when the new spelling is asked about; one another file holds (hidden,
  // perhaps) is refused with kErrFileExists and the file goes back, where its old name is
  // still free (else it stays under the interim name: LeftBehind).
  [[nodiscard]] bool RenameCaseOnly(const std::string& from, const std::string& to,
                                    const std::string& fromWire, const std::string& toWire);
  // NameTaken for a name as sent; `cancellable` false: a cancel does not cut the call.
  [[nodiscard]] bool NameTakenWire(const std::string& wire, bool& taken, bool cancellable);
  // After a rename call whose reply was lost: whether the server moved the temporary file
  // `storedWire` onto `wire` (the temporary name gone, the real name holding `bytes`).
  bool RenameMade(const std::string& storedWire, const std::string& wire, int64_t bytes);
  // After a change whose reply did not come (no refusal of the server's): whether the server
  // made it all the same, asked on calls of their own: the name `goneWire` (as sent) answers as
  // a free name and its folder's fresh listing no longer holds it, and `madeWire` (unless
  // empty) answers as a held name or is listed (a link to a folder, or one that leads nowhere,
  // answers the name questions as a free name does).
  bool ChangeMadeAfterAll(const std::string& goneWire, const std::string& madeWire);
  // Whether the fresh listing of the folder of `wire` (as sent) holds an entry of exactly that
  // last name's bytes: names are compared as they travel, since a name acted on by its bytes
  // (ByteName) reads as no listed name. A line the listing cannot place may hold any name:
  // with `unplacedHolds` it counts as the entry. False when the listing failed.
  [[nodiscard]] bool ListingHolds(const std::string& wire, bool unplacedHolds, bool& holds);
  // The last names (as listed, in bytes) of the fresh listing of `dirWire`, and whether a line
  // of it could not be placed. False when the listing failed.
  [[nodiscard]] bool ListedBytes(const std::string& dirWire, std::set<std::string>& names,
                                 bool& unplaced);
  // The absolute UTF-8 form and the bytes to send of a path; false when a component cannot be
  // sent (control characters, "\", no CP932 form).
  bool WirePath(const std::string& path, std::string& abs, std::string& wire) const;
  std::string UrlFor(const std::string& wirePath, bool directory) const;

  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = 21;
  std::string userName_, password_;
  std::string currentDir_ = "/";
  int lastError_ = 0;
  std::string lastResponse_;
  std::string leftBehind_;
};

// Where the files of an upload into one server folder go (PutFile's Target): the one rule for
// every upload, into a folder the upload made or into one that was there. A file replaces
// (kMayExist) only an entry the folder's fresh listing (FtpConnection::ListAll), hidden entries
// included, shows under exactly its name, or a file this upload itself stored under exactly
// that name (Stored). A name it shows as a folder is refused (kFolder), and so is a name that a
// listed entry has only in another form the server may take for it (SameNameKey: another case,
// trailing dots or blanks): a link to a folder, or one that leads nowhere, answers the server's
// questions about the name as a free name does. Any other name is taken as new: the server's
// own answer about it decides, so a name it holds that no listing showed (hidden by a rule,
// stored by another user after the listing, a dot-name a server without MLSD leaves out, an
// earlier file of this upload that was refused or failed) is refused, not replaced. So is every
// name where the listing failed or a line of it could not be placed: without a listing nothing
// was shown to replace.
class UploadTargets {
 public:
  // Lists `dir` on `conn` afresh. False when the listing failed: every file then goes as new.
  [[nodiscard]] bool Load(FtpConnection& conn, const std::string& dir);
  // The target of the next file named `name` (UTF-8).
  [[nodiscard]] FtpConnection::Target Claim(const std::string& name) const;
  // A file of this upload now stands under `name` (PutFile succeeded): a later file of exactly
  // that name may replace it.
  void Stored(const std::string& name);
  // The listing Load read (empty when it failed), for another connection that sends into the
  // same folder (FtpConnection::RememberListing).
  const std::vector<FtpFindData>& Listed() const { return entries_; }

 private:
  std::vector<FtpFindData> entries_;
  bool known_ = false;  // a listing was read and every line of it placed
  std::unordered_set<std::string> listed_;  // the listing's names, exactly as listed
  std::unordered_set<std::string> folders_;  // those of them listed as folders
  std::unordered_set<std::string> keys_;  // the listing's names in SameNameKey form
  std::unordered_set<std::string> stored_;  // names this upload's own files landed on, as given
};

// Maps a libcurl result code to the WinINet-style number.
int ErrorFromCurl(int curlCode);

}  // namespace inet
