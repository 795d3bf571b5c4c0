// Settings files made of "key=value" lines: the one reader behind every settings file the
// system reads (the request settings file, the batch configuration files, the host's settings,
// the cabinet service's settings) and the menu file, which has the same shape with commas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// One line of a settings file that holds something. The line is cut at its first "#" (a comment
// runs to the end of the line) and split at the first separator. Nothing is trimmed: how blanks
// and tabs are treated, and which lines are valid, is the rule of each file format.
struct KeyValueLine {
  std::string line;        // the whole line as read (UTF-8, without its line end), for messages
  bool separated = false;  // the text before the comment holds the separator
  std::string key;         // the text before the first separator (all of it when there is none)
  std::string value;       // the text after the first separator up to the comment, later
                           // separators included ("" when there is none)
};

// The lines of a settings file's bytes, in file order. The bytes are decoded with
// DecodeFileText (CP932, or UTF-8) and split with SplitLines (CRLF or LF); a line whose text
// before its comment is only blanks and tabs is left out.
std::vector<KeyValueLine> KeyValueLines(std::string_view bytes, char separator = '=');

// ReadFile, then KeyValueLines. False, with ReadFile's error text, when the file cannot be read.
[[nodiscard]] bool ReadKeyValueFile(const std::string& path, std::vector<KeyValueLine>& lines,
                                    std::string& errText, char separator = '=');

// The strict rule of the system's own environment files (the request settings file and the
// batch programs' configuration files), which are aligned with tabs:
//   Skipped  the line has no "=" (a heading or plain words);
//   Invalid  its value holds a second "=", or its key or its value is empty once blanks (' ')
//            are trimmed (a key or value of tabs alone is not empty);
//   Setting  otherwise.
// For Setting and Invalid, key and value receive the parts trimmed of blanks at both ends with
// every tab then removed, the key upper-cased (ASCII) so that keys compare without regard to
// case. For Skipped they are left as they are.
enum class EnvironmentLine { Skipped, Invalid, Setting };
EnvironmentLine ParseEnvironmentLine(const KeyValueLine& line, std::string& key,
                                     std::string& value);

}  // namespace text
