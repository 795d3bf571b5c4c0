/*
 * Runs an FTP server over a folder as a child process: either vsftpd with a configuration written
 * for it, or one of two Python scripts whose command line is built from the mode and the listing
 * options. Start ends the object's earlier server, then hands over to StartVsftpd or launches
 * Python and learns the port from a file. On both paths port_ is set only after WaitForPort has
 * succeeded, so it stays 0 after a failed start.
 */
#include "tests/support/ftpserver.h"
#include "tests/support/wait.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {

namespace {

// The hostile module's name of a mode; empty for the plain server's modes.
const char* HostileMode(FtpServerMode mode) {
  // The result also picks the script in Start: kNormal and kWireNames fall to the default, and
  // their empty name selects ftpserver.py. Start handles kVsftpd before it asks here.
  switch (mode) {
    case FtpServerMode::kSilent: return "silent";
    case FtpServerMode::kStall: return "stall";
    case FtpServerMode::kDrip: return "drip";
    case FtpServerMode::kShort: return "short";
    case FtpServerMode::kOddNames: return "oddnames";
    case FtpServerMode::kFlood: return "flood";
    case FtpServerMode::kRefuse: return "refuse";
    case FtpServerMode::kSlowStor: return "slowstor";
    case FtpServerMode::kCut: return "cut";
    case FtpServerMode::kMute: return "mute";
    default: return "";
  }
}

// vsftpd's configuration for a root and a port: anonymous users may do everything the folder
// tool does, the process stays in the foreground as the launching user, and nothing is logged
// outside the folder.
std::string VsftpdConfig(const std::string& root, int port, bool dotFiles, bool denyDots,
                         int perAddress, const std::string& dir) {
  // One setting stands on each line, with no blanks round the "=", which vsftpd does not accept. A
  // perAddress of 0 becomes max_per_ip=0, vsftpd's value for no limit.
  return "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
         "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
         "no_anon_password=YES\nanon_root=" + root +
         "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
         "anon_other_write_enable=YES\nanon_world_readable_only=NO\nanon_umask=022\n"
         "allow_writeable_chroot=YES\nseccomp_sandbox=NO\nforce_dot_files=" +
         (dotFiles ? "YES" : "NO") +
         "\npasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\nmax_clients=0\n"
         "max_per_ip=" + std::to_string(perAddress) + "\nxferlog_enable=NO\nvsftpd_log_file=" + dir + "/vsftpd.log\n" +
         (denyDots ? "deny_file={.*}\n" : "");
}

}  // namespace

std::string VsftpdMissing() {
  if (::access("/usr/sbin/vsftpd", X_OK) != 0) return "vsftpd is not installed";
  if (::geteuid() != 0) return "vsftpd must be started as root";
  return "";
}

bool FtpServer::StartVsftpd(const std::string& root, FtpListing listing) {
  namespace fs = std::filesystem;
  if (!VsftpdMissing().empty()) return false;
  // Anonymous users are vsftpd's own unprivileged user, shut in the root, which must not be
  // theirs to write: everything below it is.
  std::error_code ec;
  // The walk does not visit the root itself. increment sets ec anew, so one entry whose
  // permissions cannot be changed does not end the loop, while an error of the walk does.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::all, fs::perm_options::add, ec);
  }
  // This comes to mode 0755: all may list and enter the root, but only its owner may write there.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  // The process id and the object's address keep servers that run at the same time from sharing a
  // configuration or log.
  const std::string dir = fs::temp_directory_path().string() + "/orgtest-vsftpd-" +
                          std::to_string(::getpid()) + "-" +
                          std::to_string(reinterpret_cast<uintptr_t>(this));
  fs::create_directories(dir, ec);
  // A free port may be taken by another run before vsftpd binds it: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // vsftpd reads it. Each try rewrites it with its new port.
    std::ofstream(dir + "/vsftpd.conf")
        << VsftpdConfig(fs::absolute(root).string(), port,
                        listing.dotFiles == FtpListing::DotFiles::kShown, listing.denyDotFiles,
                        listing.perAddress, dir);
    if (!process_.Start({"/usr/sbin/vsftpd", dir + "/vsftpd.conf"}, "", {}, "/dev/null",
                        dir + "/stderr")) {
      continue;
    }
    if (WaitForPort(port)) {
      port_ = port;
      return true;
    }
    // A server that did not answer is ended before the next try starts another through the same
    // process_.
    process_.Stop();
  }
  return false;
}

bool FtpServer::Start(const std::string& root, const std::vector<std::string>& readonlyDirs,
                      FtpServerMode mode, FtpListing listing) {
  namespace fs = std::filesystem;
  Stop();
  std::error_code ec;
  fs::create_directories(root, ec);
  root_ = root;
  // Of the listing options only dotFiles, denyDotFiles and perAddress reach vsftpd; readonlyDirs
  // and faults are not passed on.
  if (mode == FtpServerMode::kVsftpd) return StartVsftpd(root, listing);
  const std::string ready =
      fs::temp_directory_path().string() + "/orgtest-ftp-" + std::to_string(::getpid()) + "-" +
      std::to_string(reinterpret_cast<uintptr_t>(this)) + ".port";
  // A file left under this name would be read below as the new server's port.
  fs::remove(ready, ec);
  const std::string hostile = HostileMode(mode);
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      SourceDir() + (hostile.empty() ? "/tests/support/ftpserver.py" : "/tests/support/hostileftp.py"),
      "--root", root, "--port", "0", "--ready", ready, "--quiet"};
  if (!hostile.empty()) argv.insert(argv.end(), {"--mode", hostile});
  if (mode == FtpServerMode::kWireNames) argv.insert(argv.end(), {"--names", "wire"});
  if (listing.dotFiles == FtpListing::DotFiles::kHidden) {
    argv.insert(argv.end(), {"--dotfiles", "hidden"});
  } else if (listing.dotFiles == FtpListing::DotFiles::kHiddenAlways) {
    argv.insert(argv.end(), {"--dotfiles", "hidden-always"});
  }
  if (!listing.mlsd) argv.push_back("--no-mlsd");
  if (listing.canned) argv.push_back("--canned-listing");
  if (listing.ignoreCase) argv.push_back("--ignore-case");
  for (const std::string& glob : listing.hide) argv.insert(argv.end(), {"--hide", glob});
  if (listing.trailingDots) argv.push_back("--trailing-dots");
  // The option is given in seconds: 250 ms becomes "0.250000".
  if (listing.lateMs > 0) argv.insert(argv.end(), {"--late", std::to_string(listing.lateMs / 1000.0)});
  if (listing.noDelete) argv.push_back("--no-delete");
  if (listing.denyDotFiles) argv.push_back("--deny-dot-files");
  if (listing.noReplace) argv.push_back("--no-replace");
  if (listing.noMdtm) argv.push_back("--no-mdtm");
  if (listing.perAddress > 0) argv.insert(argv.end(), {"--per-address", std::to_string(listing.perAddress)});
  if (!faults.empty()) argv.insert(argv.end(), {"--faults", faults});
  for (const std::string& d : readonlyDirs) {
    argv.push_back("--readonly");
    argv.push_back(d);
  }
  if (!process_.Start(argv, "", {}, "/dev/null", "/dev/null")) return false;
  // The server writes its port once it listens; wait for that file (or for its end).
  int port = 0;
  // While the file is missing or empty the read fails and port stays 0, so the wait goes on. A
  // server that has exited ends it early; the port, not the wait's result, then decides.
  WaitUntil([&] {
    std::ifstream in(ready);
    return (in >> port && port > 0) || !process_.Running();
  });
  if (port > 0) {
    fs::remove(ready, ec);
    if (WaitForPort(port)) {
      port_ = port;
      return true;
    }
  }
  // Reached when no port was reported or the reported one did not answer; the process may still be
  // running then.
  Stop();
  return false;
}

void FtpServer::Stop() {
  process_.Stop();
  port_ = 0;
}

}  // namespace testsupport
