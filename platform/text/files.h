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
// the target (opened close-on-exec, so a program started meanwhile does not inherit it), which
// gets `mode`'s bits and is synced, then renamed over the target, and the folder is synced.
// On failure it returns false with the error text (and, when errNumber is given, the errno
// value), the target is untouched and no temporary file is left.
bool ReadFile(const std::string& path, std::string& bytes, std::string& errText);
bool WriteFileAtomic(const std::string& path, std::string_view bytes, FileMode mode,
                     std::string& errText, int* errNumber = nullptr);

}  // namespace text
