/*
 * Checks and converts the text that reaches the execution proxy. For a tool request the proxy
 * first has ReadArguments split the line, then passes what follows the program name to
 * IsAliasToolArguments, which builds on the alias, account and domain checks. No function here
 * keeps state, so connection threads may call them at the same time.
 */
#include "standins/checks.h"

namespace standin {
namespace {

// Fixed ranges instead of isalnum keep the answer independent of the locale and refuse bytes from
// 0x80 up.
bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsAccountName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !IsAsciiAlnum(name[0])) return false;
  for (char c : name) {
    if (!IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool IsAliasName(std::string_view alias) {
  if (alias.empty() || alias.size() > 64 || alias[0] == '-') return false;
  for (char c : alias) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below the blank) or unsigned
    // (above '~').
    if (c <= ' ' || c > '~') return false;
    if (std::string_view("\"<>\\=,").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool IsDomainName(std::string_view domain) {
  if (domain.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A trailing dot is refused here: for "a." the second pass starts at the end of the text and
    // gets an empty label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsAliasAddress(std::string_view address) {
  // Splits at the first '@'; a second one falls into the domain part, which refuses it.
  const auto at = address.find('@');
  return at != std::string_view::npos && IsAccountName(address.substr(0, at)) &&
         IsDomainName(address.substr(at + 1));
}

bool IsAliasToolArguments(const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[0] != "-a" && args[0] != "-d")) return false;
  const std::string_view value = args[1];
  const auto eq = value.find('=');
  if (eq == std::string_view::npos) return args[0] == "-d" && IsAliasName(value);
  return IsAliasName(value.substr(0, eq)) && IsAliasAddress(value.substr(eq + 1));
}

// An empty or blank line succeeds with no arguments, so the caller must check for that. After a
// failure args may hold the arguments read so far.
bool ReadArguments(std::string_view line, std::vector<std::string>& args, std::string& why) {
  args.clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  // A tab travels only inside quotes (the client quotes every value holding one).
  for (char c : line) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      why = "control character";
      return false;
    }
  }
  while (i < n) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (line[i] != '"') {
      while (i < n && line[i] != ' ') {
        if (line[i] == '\t') {
          why = "control character";
          return false;
        }
        // A quote starts only a whole argument; the client quotes every value that holds one.
        if (line[i] == '"') {
          why = "quote inside an unquoted value";
          return false;
        }
        arg += line[i++];
      }
      args.push_back(arg);
      continue;
    }
    ++i;  // opening quote
    bool closed = false;
    while (i < n) {
      char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\') {
        // Only quoted text has escapes: "a\"b" in quotes gives a"b, while an unquoted a\b keeps
        // its backslash.
        if (i >= n || (line[i] != '"' && line[i] != '\\')) {
          why = "bad escape";
          return false;
        }
        c = line[i++];
      }
      arg += c;
    }
    if (!closed) {
      why = "unterminated quote";
      return false;
    }
    if (i < n && line[i] != ' ') {
      why = "text after a closing quote";
      return false;
    }
    args.push_back(arg);
  }
  return true;
}

std::string WriteArguments(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    // An empty value must be written as "", or it would vanish when the line is read back.
    if (!a.empty() && a.find_first_of(" \t\"\\") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string LogSafe(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Replaces byte for byte, so the length stays the same and a caller can detect control
    // characters by comparing the result with its input.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace standin
