// Whole-file reads and crash-safe replacement of a file's content.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The permission bits WriteFileAtomic gives the file it writes.
struct FileMode {
  // Always `bits`, whatever the replaced file had.
  static constexpr FileMode Given(unsigned bits) { return {false, bits}; }
  // The replaced file's own bits; a file that does not exist yet gets `newFileBits`.
  static constexpr FileMode KeepOr(unsigned newFileBits) { return {true, newFileBits}; }
  // The replaced file's own bits; a file that does not exist yet gets what creating it would
  // give (0666 less the process umask).
  static constexpr FileMode KeepOrCreateDefault() { return {true, kCreateDefault}; }

  static constexpr unsigned kCreateDefault = ~0u;
  bool keep;
  unsigned bits;
};

// Whole-file helpers. ReadFile returns false and leaves an error text ("<path>: <reason>") when
// the file cannot be read.
// WriteFileAtomic replaces a file's content so that a reader, or the file after a crash, holds
// either the old content or the new one in full: the bytes go to a hidden temporary file beside
// the target (a short name of its own, opened close-on-exec, so a program started meanwhile
// does not inherit it), which gets `mode`'s bits and is synced, then renamed over the target,
// and the folder is synced. On failure it returns false with the error text (and, when
// errNumber is given, the errno value) and no temporary file is left; the target is untouched,
// except when only the folder's sync failed: the new content is then in place but may not
// survive a crash.
[[nodiscard]] bool ReadFile(const std::string& path, std::string& bytes, std::string& errText);
[[nodiscard]] bool WriteFileAtomic(const std::string& path, std::string_view bytes, FileMode mode,
                                   std::string& errText, int* errNumber = nullptr);

// Writes a folder's entries to disk, so that a file created, renamed or removed in it stays so
// after a crash. False with the error text ("<folder>: <reason>") and, when errNumber is given,
// the errno value when the folder cannot be opened or synced. A file system that cannot sync a
// folder at all (the sync fails with EINVAL, ENOTSUP/EOPNOTSUPP or EBADF) keeps nothing there
// to be synced: that counts as done. A real failure (EIO, ...) does not.
[[nodiscard]] bool SyncFolder(const std::string& folder, std::string& errText,
                              int* errNumber = nullptr);

// WriteFileAtomic for content that arrives in pieces (an export of many rows): Open creates
// the temporary beside the target, Write appends to it as the pieces come, Commit syncs it and
// renames it over the target, then syncs the folder (as SyncFolder: a file system that cannot
// sync folders counts as synced). Until the rename the target is untouched (a failed folder
// sync leaves the new content in place and is reported as a failure); a
// failed call, Abort, or destroying the writer uncommitted removes the temporary. Each failing
// call returns false with the error text ("<path>: <reason>") and, when errNumber is given,
// the errno value; after a failure only Abort (or destruction) is left to do.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  [[nodiscard]] bool Open(const std::string& path, FileMode mode, std::string& errText,
                          int* errNumber = nullptr);
  [[nodiscard]] bool Write(std::string_view bytes, std::string& errText, int* errNumber = nullptr);
  [[nodiscard]] bool Commit(std::string& errText, int* errNumber = nullptr);
  void Abort();

 private:
  bool Fail(int e, std::string& errText, int* errNumber);
  std::string path_;
  std::string folder_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace text
