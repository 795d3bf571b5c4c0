// File helpers of the framework (internal): whole-file reads and CP932 line output with
// errno-based standard error texts that name the file (Bat_FileErrText).
#pragma once

#include <string>
#include <string_view>

namespace bat::fileio {

// Reads a whole file. On failure: false and the standard error text of the failure. Only a
// plain file is read: anything else (a named pipe, a device) is refused, never waited on.
// followLink false: a symbolic link at the name is refused (its error text says so).
bool ReadAll(const std::string& path, std::string& bytes, std::string& errText,
             bool followLink = true);
// Opens a file for reading by the same rule as ReadAll: the descriptor (its reads do not wait),
// or -1 with errno set and the error text.
int OpenPlainForRead(const std::string& path, bool followLink, std::string& errText);
// Appends bytes to a file (created when missing). On failure: false and the error text.
// A symbolic link at the name is refused, never written through (its error text says so).
bool Append(const std::string& path, const std::string& bytes, std::string& errText);
// Opens a file only to lock it, creating it when missing: a symbolic link at the name is
// refused, never followed (a link would have the open create or lock a file elsewhere), and so
// is anything but a plain file (a named pipe, a device). The descriptor, or -1 with the errno
// of the failure in `err` (ENOENT: the folder is missing) and its error text.
int OpenLockFile(const std::string& path, int& err, std::string& errText);
// Replaces a file atomically (see text::WriteFileAtomic): the file keeps its permission bits,
// a new file gets what creating it would give.
bool ReplaceAtomic(const std::string& path, const std::string& bytes, std::string& errText);

// True when a value written to a CP932 file reads back as the same text: every character has
// a CP932 form of its own (an emoji would become "?", the wave dash U+301C would come back as
// the full-width tilde, the minus sign U+2212 as the full-width hyphen-minus). A family's text
// file carries a value only when this holds; otherwise the run fails naming the row, and the
// rows stay where they are.
bool HoldsExactlyInCp932(std::string_view utf8);

}  // namespace bat::fileio
