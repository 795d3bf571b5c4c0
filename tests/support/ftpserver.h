// A real FTP server (pyftpdlib) over a folder, for tests: started on a free loopback port and
// stopped when the object goes. Besides the plain server it can run one that keeps names as
// the bytes that travel, and misbehaving ones (hostileftp.py) for tests of deadlines and
// checks.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

enum class FtpServerMode {
  kNormal,     // names as CP932 on the wire, stored as UTF-8
  kWireNames,  // names stored as the bytes that travel (a CP932 server's disk); see ftpserver.py
  kSilent,     // accepts connections and never answers, not even with its greeting
  kStall,      // every transfer stops after its 150 reply; commands on "stall*" names get none
  kDrip,       // data connections move about 2 bytes a second
  kShort,      // RETR sends a tenth of the file, ends with 226; no SIZE, no size in the 150
  kOddNames,   // kWireNames, and LIST of a folder holding ".listing" answers with its bytes
  kFlood,      // endless LIST of a folder holding ".flood"; endless RETR of "flood*", no size
  kRefuse,     // STOR of "refuse*" names, and RNTO onto them, answered 553
  kSlowStor,   // uploads move about 2 bytes a second, the rest at full speed
  kCut,        // STOR keeps the first 64 KB, closes the data connection and answers 426
  kMute,       // DELE of "mute*" names, and RNTO onto them, are made and never answered
  kVsftpd,     // vsftpd itself (Debian's package), anonymous writes allowed as its own user,
               // shut in the root: whatever lies below the root must be writable by all (files
               // made later too: the caller sets its umask); FtpListing::dotFiles kShown is its
               // force_dot_files=YES, any
               // other its default (LIST leaves dot-files out, honours "-a"); no MLSD. Start
               // fails when it is not installed or cannot run here (VsftpdMissing says why).
};

// Why vsftpd cannot serve here ("" when it can): not installed, or not run as root.
std::string VsftpdMissing();

// How the server lists its folders and matches names, in any mode. The default is pyftpdlib's own: every listing
// shows names that begin with ".", and MLSD is offered (FEAT names MLST).
struct FtpListing {
  enum class DotFiles {
    kShown,
    kHidden,        // a plain LIST leaves them out; "LIST -a" and MLSD show them
    kHiddenAlways,  // LIST leaves them out, "-a" or not (MLSD, where offered, shows them)
  };
  DotFiles dotFiles = DotFiles::kShown;
  bool mlsd = true;  // false: MLSD and MLST are answered 500 and FEAT does not name them
  // LIST and MLSD of a folder holding a file ".listing" answer with its bytes as they are
  // (lines no real folder gives).
  bool canned = false;
  // A command's last name means the entry whose name equals it when case is ignored (a server
  // whose file system ignores case: "A.txt" is stored into an existing "a.txt").
  bool ignoreCase = false;
  // Names (glob patterns) that every listing leaves out while other commands act on them; a
  // STOR over an existing one is refused (553) before any data connection.
  std::vector<std::string> hide = {};
  // The last name of a path loses its trailing dots and blanks ("keep.txt." is "keep.txt"); a
  // STOR of such a name onto an existing file is refused (553).
  bool trailingDots = false;
  // Every command is carried out, and answered, this many milliseconds late.
  int lateMs = 0;
  // DELE and RMD are refused (an anonymous user who may upload and rename, not delete).
  bool noDelete = false;
  // Every command on a name that begins with "." is refused (550), as vsftpd's
  // deny_file={.*} (which it is, for kVsftpd).
  bool denyDotFiles = false;
  // An RNTO onto an existing name is refused (550), as on a server with Windows' rename.
  bool noReplace = false;
  // MDTM is not offered (500), as on servers without it.
  bool noMdtm = false;
  // A client address holds at most this many connections at once (0: no limit); one more is
  // refused (421) at its greeting.
  int perAddress = 0;
};

class FtpServer {
 public:
  // Serves `root` (created when missing) to anonymous users. `readonlyDirs` (below the root)
  // refuse writes. Waits until the server says it listens and its port answers.
  bool Start(const std::string& root, const std::vector<std::string>& readonlyDirs = {},
             FtpServerMode mode = FtpServerMode::kNormal, FtpListing listing = {});
  bool Start(const std::string& root, FtpServerMode mode, FtpListing listing = {}) {
    return Start(root, {}, mode, listing);
  }
  void Stop();
  // A folder for the server's fault plan (ftpserver.py --faults), set before Start: the server
  // then counts its commands and fails, cuts or holds the one the plan names.
  std::string faults;
  int port() const { return port_; }
  const std::string& root() const { return root_; }

 private:
  bool StartVsftpd(const std::string& root, FtpListing listing);

  Process process_;
  std::string root_;
  int port_ = 0;
};

}  // namespace testsupport
