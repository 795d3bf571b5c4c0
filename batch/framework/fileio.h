// File helpers of the framework (internal): whole-file reads and CP932 line output with
// errno-based standard error texts that name the file (Bat_FileErrText).
#pragma once

#include <string>

namespace bat::fileio {

// Reads a whole file. On failure: false and the standard error text of the failure.
bool ReadAll(const std::string& path, std::string& bytes, std::string& errText);
// Appends bytes to a file (created when missing). On failure: false and the error text.
bool Append(const std::string& path, const std::string& bytes, std::string& errText);
// Replaces a file atomically (see text::WriteFileAtomic): the file keeps its permission bits,
// a new file gets what creating it would give.
bool ReplaceAtomic(const std::string& path, const std::string& bytes, std::string& errText);

}  // namespace bat::fileio
