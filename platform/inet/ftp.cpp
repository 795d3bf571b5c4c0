#include "platform/inet/ftp.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <unordered_map>

#include "platform/text/text.h"

namespace inet {
namespace {

thread_local int tlsLastError = 0;
thread_local std::string tlsLastResponse;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int ToInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

int MonthOf(std::string_view s) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return 0;
  std::string lower = text::ToLowerAscii(s);
  for (int i = 0; i < 12; ++i) {
    if (lower == kMonths[i]) return i + 1;
  }
  return 0;
}

struct Token {
  std::string_view text;
  size_t end;  // offset just after the token
};

std::vector<Token> Tokens(std::string_view line, size_t maxTokens) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size() && out.size() < maxTokens) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back({line.substr(b, i - b), i});
  }
  return out;
}

// A number of minLen to maxLen decimal digits and nothing else (no sign, no blank).
bool ParseDigits(std::string_view s, size_t minLen, size_t maxLen, int& v) {
  if (s.size() < minLen || s.size() > maxLen || !IsDigits(s)) return false;
  v = ToInt(s);
  return true;
}

// A size: digits only, within 64 bits.
bool ParseSize(std::string_view s, int64_t& v) {
  return IsDigits(s) && std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc();
}

// The bytes a SIZE reply ("213 <bytes>") gives; -1 for any other reply.
int64_t SizeReplyBytes(const std::string& reply) {
  int64_t bytes = -1;
  if (reply.rfind("213 ", 0) != 0) return -1;
  const std::string_view digits =
      std::string_view(reply).substr(4, reply.find_first_of("\r\n") - 4);
  return ParseSize(digits, bytes) ? bytes : -1;
}

bool IsPossibleDate(const FtpTime& t) {
  return t.year >= 1 && t.year <= 9999 && text::IsCalendarDate(t.year, t.month, t.day);
}

// "H:MM" or "HH:MM"; the hour is checked by the caller (its range depends on AM/PM).
bool ParseClock(std::string_view s, int& hour, int& minute) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseDigits(s.substr(0, colon), 1, 2, hour) &&
         ParseDigits(s.substr(colon + 1), 2, 2, minute) && minute <= 59;
}

// CP932 bytes as UTF-8; false when they are no CP932 text. The converter writes "?" for each
// byte it cannot take, and a "?" byte of the input is always the character itself (it is never
// the second byte of a pair), so more "?" out than in means a bad byte.
bool DecodeCp932(std::string_view bytes, std::string& utf8) {
  utf8 = text::Cp932ToUtf8(bytes);
  return std::count(utf8.begin(), utf8.end(), '?') == std::count(bytes.begin(), bytes.end(), '?');
}

// The name bytes of a listing line, checked and converted; false when the entry is skipped.
// The bytes are kept as they are for the commands: some CP932 characters have two codes, and
// the UTF-8 form converts back to only one of them.
bool TakeName(std::string_view bytes, FtpFindData& out) {
  std::string utf8;
  if (bytes.empty() || !DecodeCp932(bytes, utf8) || !IsPlainName(utf8)) return false;
  out.name = std::move(utf8);
  out.rawName = std::string(bytes);
  return true;
}

bool ParseUnix(std::string_view line, const FtpTime& now, FtpFindData& out) {
  const char type = line[0];
  if (std::string_view("-dlcbps").find(type) == std::string_view::npos) return false;
  std::vector<Token> t = Tokens(line, 9);
  if (t.size() < 6 || t[0].text.size() < 10) return false;
  // Find the date: month, day, then a time or a year, with the size just before it. Some
  // servers leave out the group (or the owner) column, so its position varies.
  size_t m = 0;
  for (size_t i = 2; i + 2 < t.size(); ++i) {
    if (MonthOf(t[i].text) && IsDigits(t[i - 1].text) && IsDigits(t[i + 1].text)) {
      m = i;
      break;
    }
  }
  if (m == 0) return false;
  FtpFindData d;
  if (!ParseSize(t[m - 1].text, d.size)) return false;
  d.lastWrite.month = MonthOf(t[m].text);
  if (!ParseDigits(t[m + 1].text, 1, 2, d.lastWrite.day)) return false;
  std::string_view ty = t[m + 2].text;
  if (ty.find(':') != std::string_view::npos) {
    if (!ParseClock(ty, d.lastWrite.hour, d.lastWrite.minute) || d.lastWrite.hour > 23) {
      return false;
    }
    // No year: the most recent year that does not put the entry more than a day ahead.
    int year = now.year;
    long entryKey = d.lastWrite.month * 100L + d.lastWrite.day;
    long nowKey = now.month * 100L + now.day + 1;
    if (entryKey > nowKey) --year;
    d.lastWrite.year = year;
  } else if (!ParseDigits(ty, 4, 4, d.lastWrite.year)) {
    return false;
  }
  if (!IsPossibleDate(d.lastWrite)) return false;
  // The name is everything after the single blank that follows the time or year.
  size_t start = t[m + 2].end + 1;
  if (start >= line.size()) return false;
  std::string_view name = line.substr(start);
  if (type == 'l') {
    // "name -> target": where the arrow comes twice, the link's own name or its target holds
    // one, and no reading tells where the name ends. Taken at either arrow it could be another
    // entry's name (a link "b.txt -> old" beside the file "b.txt"), and a command on the row
    // would act on that entry: such a line is left unplaced.
    size_t arrow = name.find(" -> ");
    if (arrow != std::string_view::npos) {
      if (name.find(" -> ", arrow + 4) != std::string_view::npos) return false;
      name = name.substr(0, arrow);
    }
  }
  if (!TakeName(name, d)) return false;
  if (type == 'd') {
    d.attributes = kAttrDirectory;
  } else if (type == 'l') {
    d.attributes = kAttrLink;
    d.size = -1;
  }
  if (t[0].text[2] != 'w') d.attributes |= kAttrReadOnly;
  if (d.attributes == 0) d.attributes = kAttrNormal;
  out = std::move(d);
  return true;
}

// "12-06-10  09:05AM       <DIR>          name" or "12-06-2010  21:05  1234 name".
bool ParseDos(std::string_view line, FtpFindData& out) {
  std::vector<Token> t = Tokens(line, 3);
  if (t.size() < 3) return false;
  std::string_view date = t[0].text, time = t[1].text;
  if (date.size() < 8 || date[2] != '-' || date[5] != '-') return false;
  FtpFindData d;
  FtpTime& w = d.lastWrite;
  if (!ParseDigits(date.substr(0, 2), 2, 2, w.month) ||
      !ParseDigits(date.substr(3, 2), 2, 2, w.day)) {
    return false;
  }
  std::string_view yearText = date.substr(6);
  if (!ParseDigits(yearText, 2, 4, w.year) || yearText.size() == 3) return false;
  if (yearText.size() == 2) w.year += w.year < 70 ? 2000 : 1900;
  // The clock, in 24 hours or in 12 with AM/PM.
  std::string suffix;
  if (time.size() > 2) suffix = text::ToUpperAscii(time.substr(time.size() - 2));
  const bool twelve = suffix == "AM" || suffix == "PM";
  if (twelve) time.remove_suffix(2);
  if (!ParseClock(time, w.hour, w.minute)) return false;
  if (twelve) {
    if (w.hour < 1 || w.hour > 12) return false;
    w.hour = w.hour % 12 + (suffix == "PM" ? 12 : 0);
  } else if (w.hour > 23) {
    return false;
  }
  if (!IsPossibleDate(w)) return false;
  std::string_view what = t[2].text;
  if (text::ToUpperAscii(what) == "<DIR>") {
    d.attributes = kAttrDirectory;
  } else {
    if (!ParseSize(what, d.size)) return false;
    d.attributes = kAttrNormal;
  }
  size_t start = t[2].end;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  if (start >= line.size()) return false;
  if (!TakeName(line.substr(start), d)) return false;
  out = std::move(d);
  return true;
}

// The bytes of a name the connection has not listed: its CP932 form, which must exist and give
// back the same text. Control characters would end an FTP command and "\\" is a folder
// separator to many servers, so neither is sent inside a name.
bool EncodeName(const std::string& utf8, std::string& cp932) {
  for (unsigned char c : utf8) {
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  cp932 = text::Utf8ToCp932(utf8);
  return text::Cp932ToUtf8(cp932) == utf8;
}

std::string JoinPath(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> out;
  for (std::string& p : text::Split(path, "/")) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

mode_t ReadFileModeFromUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return 0666 & ~static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
    }
  }
  return 0644;
}

// The mode a new file gets from the process's umask (read once).
mode_t FileModeFromUmask() {
  static const mode_t mode = ReadFileModeFromUmask();
  return mode;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

namespace {

constexpr std::string_view kTempPrefix = ".upload-";
constexpr std::string_view kTempSuffix = ".part";
constexpr size_t kTempDigits = 12;

// A fresh temporary name for an upload: random, so that two clients sending into one folder
// never share one. Hidden by default; `dotted` false gives the form for servers that refuse
// names beginning with "." (a deny rule for dot-files).
std::string NewUploadTempName(bool dotted = true) {
  // Drawn afresh for each name: a generator's state would be shared by a forked process.
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string name(dotted ? kTempPrefix : kTempPrefix.substr(1));
  uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
  for (size_t i = 0; i < kTempDigits; ++i, bits >>= 4) name += kHex[bits & 0xF];
  return name + std::string(kTempSuffix);
}

}  // namespace

// The longest name in bytes that file systems commonly hold (NAME_MAX): an interim name within
// it in both the form on the wire (CP932) and UTF-8 (a server that stores names as UTF-8) is
// taken by every server that took the old name.
constexpr size_t kMaxInterimNameBytes = 255;

std::string RenameAsideName(std::string_view oldName) {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string name = "名前変更中-";
  uint32_t bits = random();
  for (int i = 0; i < 8; ++i, bits >>= 4) name += kHex[bits & 0xF];
  name += "-";
  const auto fits = [](size_t utf8, size_t wire) {
    return utf8 <= kMaxInterimNameBytes && wire <= kMaxInterimNameBytes;
  };
  const size_t headUtf8 = name.size(), headWire = text::Utf8ToCp932(name).size();
  const size_t wholeWire = text::Utf8ToCp932(oldName).size();
  if (fits(headUtf8 + oldName.size(), headWire + wholeWire)) return name + std::string(oldName);
  // Too long whole: the old name's head, cut between two characters (a UTF-8 character is one
  // character on the wire too), and a mark that says it was cut.
  static const std::string kCut = "…";
  const size_t cutWire = text::Utf8ToCp932(kCut).size();
  size_t kept = 0, keptWire = 0;
  for (size_t i = 0; i < oldName.size();) {
    const unsigned char c = static_cast<unsigned char>(oldName[i]);
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    len = std::min(len, oldName.size() - i);
    const size_t wire = text::Utf8ToCp932(oldName.substr(i, len)).size();
    if (!fits(headUtf8 + i + len + kCut.size(), headWire + keptWire + wire + cutWire)) break;
    i += len;
    kept = i;
    keptWire += wire;
  }
  return name + std::string(oldName.substr(0, kept)) + kCut;
}

bool IsUploadTempName(std::string_view name) {
  if (!name.empty() && name[0] != '.') {
    // The form without the leading dot: the same name after it.
    return IsUploadTempName(std::string(".") + std::string(name));
  }
  if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size() ||
      name.substr(0, kTempPrefix.size()) != kTempPrefix ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) {
    return false;
  }
  const std::string_view digits = name.substr(kTempPrefix.size(), kTempDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsNewName(std::string_view name) {
  std::string wire;
  return IsPlainName(name) && !IsUploadTempName(name) && EncodeName(std::string(name), wire);
}

namespace {

// The escape that begins a ByteName: a control character, which no plain name holds.
constexpr char kByteNameMark = '\x1B';

// The bytes a ByteName stands for; false when `part` is none or its bytes cannot travel.
bool FromByteName(std::string_view part, std::string& raw) {
  if (part.size() < 3 || part[0] != kByteNameMark || part.size() % 2 == 0) return false;
  raw.clear();
  for (size_t i = 1; i + 1 < part.size(); i += 2) {
    int v = 0;
    if (std::from_chars(part.data() + i, part.data() + i + 2, v, 16).ptr != part.data() + i + 2) {
      return false;
    }
    raw += static_cast<char>(v);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  }
  return raw != "." && raw != "..";
}

}  // namespace

std::string ByteName(std::string_view raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(1, kByteNameMark);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  std::string check;
  return FromByteName(out, check) ? out : std::string();
}

namespace {

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

bool IsBlankLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

bool ParseListLine(std::string_view line, const FtpTime& now, FtpFindData& out) {
  line = WithoutLineEnd(line);
  if (line.empty()) return false;
  if (line[0] >= '0' && line[0] <= '9') return ParseDos(line, out);
  return ParseUnix(line, now, out);
}

LinePlace PlaceListLine(std::string_view line, const FtpTime& now, FtpFindData& out) {
  line = WithoutLineEnd(line);
  if (IsBlankLine(line)) return LinePlace::kNoEntry;
  if (ParseListLine(line, now, out)) return LinePlace::kEntry;
  const std::vector<Token> t = Tokens(line, 3);
  if (t.size() == 2 && t[0].text == "total" && IsDigits(t[1].text)) return LinePlace::kNoEntry;
  // "." and "..": lines that would be entries under another name.
  for (std::string_view self : {" ..", " ."}) {
    if (line.size() > self.size() && line.substr(line.size() - self.size()) == self) {
      FtpFindData probe;
      const std::string other = std::string(line.substr(0, line.size() - self.size() + 1)) + "x";
      return ParseListLine(other, now, probe) ? LinePlace::kNoEntry : LinePlace::kUnplaced;
    }
  }
  return LinePlace::kUnplaced;
}

LinePlace PlaceMlsdLine(std::string_view line, FtpFindData& out) {
  line = WithoutLineEnd(line);
  if (IsBlankLine(line)) return LinePlace::kNoEntry;
  // The facts end at the first blank, each one "name=value;".
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return LinePlace::kUnplaced;
  const std::string_view facts = line.substr(0, blank), name = line.substr(blank + 1);
  if (!facts.empty() && facts.back() != ';') return LinePlace::kUnplaced;
  FtpFindData d;
  d.attributes = kAttrNormal;
  // The size fact is optional (a server may leave it out, or be told to by OPTS MLST): without
  // it the size is unknown, never 0, so a download asks the server for it.
  d.size = -1;
  bool self = false;
  for (const std::string& fact : text::Split(facts, ";")) {
    if (fact.empty()) continue;
    const size_t eq = fact.find('=');
    if (eq == std::string::npos || eq == 0) return LinePlace::kUnplaced;
    const std::string key = text::ToLowerAscii(fact.substr(0, eq));
    const std::string_view value = std::string_view(fact).substr(eq + 1);
    if (key == "type") {
      const std::string type = text::ToLowerAscii(value);
      if (type == "cdir" || type == "pdir") self = true;
      if (type == "dir") d.attributes = kAttrDirectory;
    } else if (key == "size" && !ParseSize(value, d.size)) {
      return LinePlace::kUnplaced;
    } else if (key == "modify" && value.size() >= 14) {
      FtpTime& w = d.lastWrite;
      if (ParseDigits(value.substr(0, 4), 4, 4, w.year) &&
          ParseDigits(value.substr(4, 2), 2, 2, w.month) &&
          ParseDigits(value.substr(6, 2), 2, 2, w.day) &&
          ParseDigits(value.substr(8, 2), 2, 2, w.hour) &&
          ParseDigits(value.substr(10, 2), 2, 2, w.minute) &&
          ParseDigits(value.substr(12, 2), 2, 2, w.second) && IsPossibleDate(w) &&
          w.hour <= 23 && w.minute <= 59 && w.second <= 60) {
        continue;
      }
      w = FtpTime{};
    }
  }
  if (self || name == "." || name == "..") return LinePlace::kNoEntry;
  if (!TakeName(name, d)) return LinePlace::kUnplaced;
  out = std::move(d);
  return LinePlace::kEntry;
}

std::string FoldCase(std::string_view utf8) {
  std::string out(utf8);
  for (size_t i = 0; i < out.size();) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > out.size()) {
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
      ++i;
      continue;
    }
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(out[i + k]) & 0x3F);
    uint32_t lower = cp;
    if ((cp >= 0xFF21 && cp <= 0xFF3A) || (cp >= 0x0391 && cp <= 0x03A9 && cp != 0x03A2) ||
        (cp >= 0x0410 && cp <= 0x042F)) {
      lower = cp + 0x20;
    } else if (cp == 0x0401) {
      lower = 0x0451;
    } else if (cp >= 0x2160 && cp <= 0x216F) {
      lower = cp + 0x10;
    }
    // Each folded character keeps the length of its UTF-8 form.
    if (lower != cp) {
      for (size_t k = len - 1; k > 0; --k, lower >>= 6) {
        out[i + k] = static_cast<char>(0x80 | (lower & 0x3F));
      }
      out[i] = static_cast<char>((c & ~(0x7F >> len)) | lower);
    }
    i += len;
  }
  return out;
}

std::string SameNameKey(std::string_view utf8) {
  std::string key = FoldCase(utf8);
  for (;;) {
    if (!key.empty() && (key.back() == '.' || key.back() == ' ')) {
      key.pop_back();
    } else if (key.size() >= 3 && key.compare(key.size() - 3, 3, "\xE3\x80\x80") == 0) {
      key.resize(key.size() - 3);
    } else {
      return key;
    }
  }
}

std::vector<FtpFindData> ParseListing(std::string_view listing, const FtpTime& now) {
  std::vector<FtpFindData> out;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string_view::npos) nl = listing.size();
    FtpFindData d;
    if (ParseListLine(listing.substr(pos, nl - pos), now, d)) out.push_back(std::move(d));
    pos = nl + 1;
  }
  return out;
}

int LastError() { return tlsLastError; }
std::string LastResponseInfo() { return tlsLastResponse; }
void SetLastError(int error, std::string response) {
  tlsLastError = error;
  tlsLastResponse = std::move(response);
}

int ErrorFromCurl(int code) {
  switch (code) {
    case CURLE_OK: return kErrNone;
    case CURLE_UNSUPPORTED_PROTOCOL: return kErrUnrecognizedScheme;
    case CURLE_URL_MALFORMAT: return kErrInvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST: return kErrNameNotResolved;
    case CURLE_COULDNT_CONNECT:
    case CURLE_FTP_ACCEPT_FAILED: return kErrCannotConnect;
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_OPERATION_TIMEDOUT: return kErrTimeout;
    case CURLE_FTP_WEIRD_PASS_REPLY:
    case CURLE_LOGIN_DENIED: return kErrLoginFailure;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_QUOTE_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_RANGE_ERROR:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_BAD_FILE_LIST:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_REMOTE_FILE_EXISTS: return kErrExtended;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR: return kErrConnectionAborted;
    case CURLE_RECV_ERROR: return kErrConnectionReset;
    case CURLE_ABORTED_BY_CALLBACK: return kErrOperationCancelled;
    case CURLE_READ_ERROR: return kErrAccessDenied;
    default: return kErrInternal;
  }
}

// ---------------------------------------------------------------------------------------------
// Temporary names written down on this machine (FtpSessionOptions::uploadRecordDir). Each
// program writes into a file of its own, "<pid>-<random>.names", that it holds locked (flock)
// for as long as it runs: a file that can be locked belongs to a program that has ended, and
// only its names are ever swept. Lines: "made <server> <folder> <name>" before the STOR,
// "gone <name>" once the name no longer needs removing (<server> and <folder> in hexadecimal).

namespace {

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out.empty() ? "-" : out;
}

class UploadRecords {
 public:
  static UploadRecords& Get() {
    static UploadRecords records;
    return records;
  }
  void Made(const std::string& dir, const std::string& server, const std::string& folder,
            const std::string& name) {
    Append(dir, "made " + Hex(server) + " " + Hex(folder) + " " + name + "\n");
  }
  void Gone(const std::string& dir, const std::string& name) { Append(dir, "gone " + name + "\n"); }

  // The names that ended programs made for `server` and `folder` and that are not gone, each
  // with the file that holds it. Those files stay locked by this program until Settle.
  struct Left {
    std::string name;
    int fd;
  };
  std::vector<Left> Take(const std::string& dir, const std::string& server,
                         const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Left> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    const std::string own = own_.count(dir) ? own_[dir].second : "";
    while (const dirent* e = ::readdir(d)) {
      const std::string file = e->d_name;
      if (file.size() < 7 || file.substr(file.size() - 6) != ".names" || file == own) continue;
      const int fd = ::open((dir + "/" + file).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its program still runs
        ::close(fd);
        continue;
      }
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
        text.append(buf, static_cast<size_t>(n));
      }
      std::vector<std::string> made;
      std::set<std::string> gone;
      bool othersLeft = false;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, a, b, name;
        words >> kind;
        if (kind == "gone" && words >> name) gone.insert(name);
        if (kind != "made" || !(words >> a >> b >> name) || !IsUploadTempName(name)) continue;
        if (a == Hex(server) && b == Hex(folder)) {
          made.push_back(name);
        } else {
          othersLeft = true;
        }
      }
      made.erase(std::remove_if(made.begin(), made.end(),
                                [&](const std::string& n) { return gone.count(n) > 0; }),
                 made.end());
      if (made.empty() && !othersLeft) {
        // Nothing of it is left anywhere: the file goes.
        ::unlink((dir + "/" + file).c_str());
        ::close(fd);
        continue;
      }
      if (made.empty()) {
        ::close(fd);
        continue;
      }
      taken_[fd] = {dir + "/" + file, othersLeft};
      for (std::string& n : made) out.push_back({std::move(n), fd});
    }
    ::closedir(d);
    return out;
  }
  // After a sweep: the names removed are written down as gone in their files, and a file with
  // nothing left goes.
  void Settle(const std::vector<Left>& left, const std::set<std::string>& removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<int, bool> allGone;
    for (const Left& l : left) {
      auto [it, added] = allGone.emplace(l.fd, true);
      if (removed.count(l.name)) {
        const std::string line = "gone " + l.name + "\n";
        static_cast<void>(::write(l.fd, line.data(), line.size()));
      } else {
        it->second = false;
      }
    }
    for (const auto& [fd, gone] : allGone) {
      const auto& [path, othersLeft] = taken_[fd];
      if (gone && !othersLeft) ::unlink(path.c_str());
      taken_.erase(fd);
      ::close(fd);
    }
  }

 private:
  void Append(const std::string& dir, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = own_.find(dir);
    if (it == own_.end()) {
      ::mkdir(dir.c_str(), 0700);
      std::random_device random;
      const std::string file = std::to_string(::getpid()) + "-" + std::to_string(random()) + ".names";
      const int fd = ::open((dir + "/" + file).c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_EXCL, 0600);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
      }
      it = own_.emplace(dir, std::make_pair(fd, file)).first;
    }
    // One write of one whole line: a program killed at any moment leaves whole lines (the page
    // cache keeps them; only a machine that stops loses the last ones).
    if (it->second.first >= 0) static_cast<void>(::write(it->second.first, line.data(), line.size()));
  }

  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> own_;  // folder -> this program's file
  std::map<int, std::pair<std::string, bool>> taken_;       // locked files being swept
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct FtpConnection::Impl {
  CURL* curl = nullptr;
  FtpSessionOptions options;
  std::string pending;    // lines of a multi-line reply being received
  std::string lastReply;  // the last complete reply of the server to the running call
  std::vector<std::string> replies;  // every complete reply to the running call, in order
  std::string currentWire = "/";  // the current directory as sent
  // Local side of the running transfer.
  int fd = -1;
  int localErrno = 0;
  int64_t received = 0;
  int64_t total = 0;
  const FtpProgress* progress = nullptr;
  // A download's size as the listing showed it (-1 unknown): the bound when the server
  // announces none.
  int64_t listedSize = -1;
  // The running listing: entries taken line by line as they come, the line not yet ended, and
  // the bytes so far against the session's bounds.
  std::vector<FtpFindData>* listing = nullptr;
  bool listingMlsd = false;  // the running listing's lines are MLSD's
  bool unplaced = false;     // a line of it could not be placed
  std::string partialLine;
  int64_t listingBytes = 0;
  FtpTime now;
  // The error of a transfer the write callback stopped (a bound passed), 0 when none.
  int overrun = 0;
  // Whether the server offers MLSD: -1 until its FEAT reply was read on this connection.
  int mlsd = -1;
  // Whether this server refused to store an upload's hidden temporary name: later uploads on
  // the connection go by the form without the leading dot at once.
  bool plainTemp = false;
  // The folders (as sent) this connection swept of ended programs' temporary files.
  std::set<std::string> swept;
  // Whether the server refused a TYPE libcurl sent on this connection: libcurl takes the type
  // as set all the same and sends none before the next transfer, which the server would then
  // carry out in ASCII mode (line ends changed on the way). Until a transfer went through, each
  // sets binary mode itself first.
  bool typeUnsure = false;
  // The commands a transfer sends right before its STOR or RETR; the caller frees them.
  curl_slist* BeforeTransfer() const {
    return typeUnsure ? curl_slist_append(nullptr, "TYPE I") : nullptr;
  }
  // An upload's STOR: whether it was sent, and the server's first reply to it (empty while
  // none came).
  bool storSent = false;
  std::string storReply;

  // What the listings of this connection showed, per folder (as sent), the most recent first:
  // the bytes and the size of each name, so that commands send the listed bytes and downloads
  // can be checked against the listed size. Two listed names with the same UTF-8 form cannot be
  // told apart by a caller; such a name is left out, so it is sent in its plain CP932 form.
  struct Listed {
    std::string raw;
    int64_t size = -1;  // -1 for a folder, or unknown
    bool sizeUnlisted = false;  // the listing gave no size: listing the folder again won't tell it
    bool ambiguous = false;
    bool own = false;   // listed by this connection (not taught by RememberListing)
    bool maybeFolder = false;  // listed as a folder or a link: MDTM answers 550 for it either way
  };
  struct ListedFolder {
    std::string wire;
    std::unordered_map<std::string, Listed> names;
  };
  std::list<ListedFolder> listed;
  size_t listedCount = 0;
  // Enough for deep folder trees and large folders; the oldest folders go first.
  static constexpr size_t kMaxListedFolders = 256;
  static constexpr size_t kMaxListedNames = 200000;

  ListedFolder* FindListed(const std::string& wireDir) {
    for (ListedFolder& f : listed) {
      if (f.wire == wireDir) return &f;
    }
    return nullptr;
  }
  const Listed* Lookup(const std::string& wireDir, const std::string& name) {
    ListedFolder* f = FindListed(wireDir);
    if (!f) return nullptr;
    auto it = f->names.find(name);
    return it == f->names.end() || it->second.ambiguous ? nullptr : &it->second;
  }
  void Remember(const std::string& wireDir, const std::vector<FtpFindData>& entries, bool own) {
    for (auto it = listed.begin(); it != listed.end(); ++it) {
      if (it->wire == wireDir) {
        listedCount -= it->names.size();
        listed.erase(it);
        break;
      }
    }
    ListedFolder f{wireDir, {}};
    for (const FtpFindData& e : entries) {
      Listed l;
      if (!e.rawName.empty()) {
        l.raw = e.rawName;
      } else if (!EncodeName(e.name, l.raw)) {
        continue;
      }
      l.size = e.attributes & kAttrDirectory ? -1 : e.size;
      l.sizeUnlisted = !(e.attributes & kAttrDirectory) && e.size < 0;
      l.own = own;
      l.maybeFolder = (e.attributes & (kAttrDirectory | kAttrLink)) != 0;
      // Under its bytes too, which never share a name with another entry.
      if (const std::string byBytes = ByteName(l.raw); !byBytes.empty()) f.names.emplace(byBytes, l);
      auto [it, added] = f.names.emplace(e.name, l);
      if (!added && it->second.raw != l.raw) it->second.ambiguous = true;
    }
    listedCount += f.names.size();
    listed.push_front(std::move(f));
    while (listed.size() > 1 &&
           (listed.size() > kMaxListedFolders || listedCount > kMaxListedNames)) {
      listedCount -= listed.back().names.size();
      listed.pop_back();
    }
  }
  // After a change made through this connection: the name's listed size (or the name) no
  // longer holds.
  void Forget(const std::string& wireDir, const std::string& name, bool keepName) {
    ListedFolder* f = FindListed(wireDir);
    if (!f) return;
    auto it = f->names.find(name);
    if (it == f->names.end()) return;
    if (keepName) {
      it->second.size = -1;
      it->second.sizeUnlisted = false;
    } else {
      f->names.erase(it);
      --listedCount;
    }
  }

  // For FTP the header callback receives the server's reply lines.
  static size_t OnReplyLine(char* data, size_t one, size_t size, void* self) {
    size *= one;
    auto* impl = static_cast<Impl*>(self);
    std::string_view chunk(data, size);
    size_t pos = 0;
    while (pos < chunk.size()) {
      size_t nl = chunk.find('\n', pos);
      size_t end = nl == std::string_view::npos ? chunk.size() : nl + 1;
      std::string_view line = chunk.substr(pos, end - pos);
      impl->pending.append(line);
      // "ddd " ends a reply; "ddd-" and other lines continue it.
      if (line.size() >= 4 && IsDigits(line.substr(0, 3)) && line[3] == ' ') {
        if (impl->storSent && impl->storReply.empty()) impl->storReply = impl->pending;
        impl->lastReply = impl->pending;
        if (impl->replies.size() < 64) impl->replies.push_back(impl->pending);
        impl->pending.clear();
      }
      pos = end;
    }
    return size;
  }
  // The commands libcurl sends: an upload notes its STOR.
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (type == CURLINFO_HEADER_OUT && size >= 5 && std::memcmp(data, "STOR ", 5) == 0) {
      impl->storSent = true;
    }
    return 0;
  }
  // A listing is parsed as it arrives, so that only its entries are kept, and stopped at its
  // bounds.
  static size_t OnWriteListing(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t len = size * n;
    impl->listingBytes += static_cast<int64_t>(len);
    if (impl->listingBytes > impl->options.listingMaxBytes) {
      impl->overrun = kErrOperationCancelled;
      return 0;
    }
    impl->partialLine.append(data, len);
    size_t pos = 0;
    for (size_t nl; (nl = impl->partialLine.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      if (!impl->TakeLine(std::string_view(impl->partialLine).substr(pos, nl - pos))) return 0;
    }
    impl->partialLine.erase(0, pos);
    return len;
  }
  // One line of the running listing; false once it passed the entries' bound.
  bool TakeLine(std::string_view line) {
    FtpFindData d;
    const LinePlace place = listingMlsd ? PlaceMlsdLine(line, d) : PlaceListLine(line, now, d);
    if (place == LinePlace::kUnplaced) unplaced = true;
    if (place != LinePlace::kEntry || IsUploadTempName(d.name)) return true;
    if (listing->size() >= options.listingMaxEntries) {
      overrun = kErrOperationCancelled;
      return false;
    }
    listing->push_back(std::move(d));
    return true;
  }
  static size_t OnWriteFile(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    size_t len = size * n, done = 0;
    // Never more than the file's size: the one the server announced for this transfer, else
    // the one the listing showed. A server that sends on past it fails the transfer at once.
    curl_off_t announced = -1;
    curl_easy_getinfo(impl->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const int64_t bound = announced >= 0 ? static_cast<int64_t>(announced) : impl->listedSize;
    if (impl->received + static_cast<int64_t>(len) > bound) {
      impl->overrun = kErrConnectionAborted;
      return 0;
    }
    while (done < len) {
      ssize_t w = ::write(impl->fd, data + done, len - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        impl->localErrno = errno;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    impl->received += static_cast<int64_t>(len);
    return len;
  }
  static size_t OnRead(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    for (;;) {
      ssize_t r = ::read(impl->fd, data, size * n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      impl->localErrno = errno;
      return CURL_READFUNC_ABORT;
    }
  }
  static int OnProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                        curl_off_t ulNow) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->options.cancelled && impl->options.cancelled->load()) return 1;
    if (!impl->progress || !*impl->progress) return 0;
    int64_t done = ulNow > 0 ? ulNow : dlNow;
    int64_t total = impl->total ? impl->total : (ulTotal > 0 ? ulTotal : dlTotal);
    return (*impl->progress)(done, total) ? 0 : 1;
  }

  void WatchProgress(const FtpProgress& callback) {
    progress = &callback;
    if (callback) WatchCalls();
  }
  // libcurl calls the progress function about once a second even while nothing moves, so a
  // cancel flag is seen within a second whatever the call waits for.
  void WatchCalls() {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  }

  // Options of every request; everything else is reset between requests (the connection
  // stays).
  void Reset(bool watchCancel = true) {
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.agent.c_str());
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    if (!options.passive) curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
    // Deadlines (see FtpSessionOptions). A new connection (the first, or one that replaces a
    // dropped one) must be up and logged in within the connect limit. Every reply must come
    // within the stall limit, and so must the server's data connection in active mode. The
    // data itself must keep the minimum speed: a server that sends a few bytes a second never
    // lets a no-byte limit fire.
    const long stall = std::max(1L, options.stallTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::max(1L, options.connectTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_FTP_RESPONSE_TIMEOUT, stall);
    curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, stall * 1000L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options.minimumBytesPerSecond));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::OnReplyLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    lastReply.clear();
    replies.clear();
    fd = -1;
    localErrno = 0;
    received = 0;
    total = 0;
    progress = nullptr;
    listedSize = -1;
    listing = nullptr;
    listingMlsd = false;
    unplaced = false;
    partialLine.clear();
    listingBytes = 0;
    overrun = 0;
    storSent = false;
    storReply.clear();
    if (options.cancelled && watchCancel) WatchCalls();
  }
};

FtpSession::FtpSession(FtpSessionOptions options) : options_(std::move(options)) {}

FtpConnection::FtpConnection() : impl_(std::make_unique<Impl>()) {}

FtpConnection::~FtpConnection() { Close(); }

bool FtpConnection::IsOpen() const { return impl_->curl != nullptr; }

void FtpConnection::Close() {
  if (impl_->curl) {
    // The cleanup sends QUIT on the open control connection and closes it.
    curl_easy_cleanup(impl_->curl);
    impl_->curl = nullptr;
  }
}

bool FtpConnection::Fail(int error) {
  lastError_ = error;
  lastResponse_ = impl_->lastReply;
  inet::SetLastError(lastError_, lastResponse_);
  return false;
}

bool FtpConnection::Refuse(int error) {
  impl_->lastReply.clear();
  return Fail(error);
}

bool FtpConnection::Perform(int& error) {
  impl_->pending.clear();
  CURLcode rc = curl_easy_perform(impl_->curl);
  if (rc == CURLE_OK) {
    error = 0;
    return true;
  }
  error = ErrorFromCurl(rc);
  if (rc == CURLE_FTP_COULDNT_SET_TYPE) impl_->typeUnsure = true;
  if (rc == CURLE_WRITE_ERROR && impl_->overrun) {
    error = impl_->overrun;
  } else if (rc == CURLE_WRITE_ERROR) {
    error = impl_->localErrno == ENOSPC ? kErrDiskFull : kErrAccessDenied;
  }
  if (rc == CURLE_READ_ERROR || (rc == CURLE_ABORTED_BY_CALLBACK && impl_->localErrno)) {
    error = kErrAccessDenied;
  }
  if (error == kErrTimeout) DropConnection();
  return false;
}

void FtpConnection::DropConnection() {
  // A reply that missed its deadline may still come, and on the same control connection it
  // would be read as the reply to the next command (libcurl keeps the connection after a
  // command sent once the transfer ended, such as an upload's SIZE). Shut, the socket is no
  // longer taken for a live connection, and the handle's QUIT on it fails at once; a new handle
  // holds no connection, so the next call connects and logs in anew.
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(impl_->curl, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
      socket != CURL_SOCKET_BAD) {
    ::shutdown(socket, SHUT_RDWR);
  }
  curl_easy_cleanup(impl_->curl);
  impl_->curl = curl_easy_init();
}

std::string FtpConnection::UrlFor(const std::string& wirePath, bool directory) const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  std::string rest = wirePath.size() > 1 ? wirePath.substr(1) : "";
  // "%2F" makes the path absolute on the server, whatever the login directory is; the path's
  // own "/" stay folder separators.
  static const std::string kPathKeep = std::string(text::kAsciiAlnum) + "-._~/";
  std::string url = "ftp://" + host + ":" + std::to_string(port_) + "/%2F" +
                    text::PercentEncode(rest, kPathKeep);
  if (directory && (url.back() != '/' || rest.empty())) url += '/';
  return url;
}

std::string FtpConnection::AbsolutePath(const std::string& path) const {
  std::string full = !path.empty() && path[0] == '/' ? path : currentDir_ + "/" + path;
  std::vector<std::string> parts;
  for (const std::string& part : text::Split(full, "/")) {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool FtpConnection::WirePath(const std::string& path, std::string& abs, std::string& wire) const {
  std::vector<std::string> names, bytes;
  if (path.empty() || path[0] != '/') {
    // The current directory as it was sent (its names may be listed ones).
    names = PathParts(currentDir_);
    bytes = PathParts(impl_->currentWire);
    if (names.size() != bytes.size()) return false;
  }
  for (std::string& part : PathParts(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!names.empty()) {
        names.pop_back();
        bytes.pop_back();
      }
      continue;
    }
    std::string raw;
    const Impl::Listed* listed = impl_->Lookup(JoinPath(bytes, bytes.size()), part);
    if (!part.empty() && part[0] == kByteNameMark) {
      if (!FromByteName(part, raw)) return false;
    } else if (listed) {
      raw = listed->raw;
    } else if (!EncodeName(part, raw)) {
      return false;
    }
    names.push_back(std::move(part));
    bytes.push_back(std::move(raw));
  }
  abs = JoinPath(names, names.size());
  wire = JoinPath(bytes, bytes.size());
  return true;
}

bool FtpConnection::Connect(const FtpSession& session, const std::string& host,
                            const std::string& user, const std::string& password) {
  Close();
  GlobalInit();
  impl_->options = session.Options();
  impl_->listed.clear();
  impl_->listedCount = 0;
  impl_->mlsd = -1;
  impl_->plainTemp = false;
  impl_->swept.clear();
  host_ = host;
  port_ = session.Options().port;
  currentDir_ = "/";
  impl_->currentWire = "/";
  if (host.empty() || host.find_first_of("/@?#% \t\r\n") != std::string::npos) {
    return Refuse(kErrInvalidUrl);
  }
  impl_->curl = curl_easy_init();
  if (!impl_->curl) return Refuse(kErrInternal);
  impl_->Reset();
  std::string url = "ftp://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                    ":" + std::to_string(port_) + "/";
  curl_easy_setopt(impl_->curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, user.empty() ? "anonymous" : user.c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, user.empty() ? "" : password.c_str());
  int error = 0;
  if (!Perform(error)) {
    Fail(error);
    Close();
    return false;
  }
  char* entry = nullptr;
  if (curl_easy_getinfo(impl_->curl, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry &&
      entry[0] == '/') {
    // The login directory keeps the server's bytes; its UTF-8 form is for showing.
    impl_->currentWire = JoinPath(PathParts(entry), PathParts(entry).size());
    currentDir_ = text::Cp932ToUtf8(impl_->currentWire);
  }
  // Later requests log in again only if the server dropped the connection.
  userName_ = user.empty() ? "anonymous" : user;
  password_ = user.empty() ? "" : password;
  return true;
}

// Options that each request needs on top of the reset ones.
#define ORG_FTP_BEGIN()                                                          \
  if (!impl_->curl) return Refuse(kErrIncorrectHandleState);                   \
  impl_->Reset();                                                                \
  curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());           \
  curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str())

bool FtpConnection::SetCurrentDirectory(const std::string& path) {
  std::string abs, wire;
  if (!WirePath(path, abs, wire)) return Refuse(kErrInvalidName);
  ORG_FTP_BEGIN();
  curl_easy_setopt(impl_->curl, CURLOPT_URL, UrlFor(wire, true).c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_NOBODY, 1L);
  int error = 0;
  if (!Perform(error)) return Fail(error);
  currentDir_ = abs;
  impl_->currentWire = wire;
  return true;
}

bool FtpConnection::FindFiles(const std::string& path, std::vector<FtpFindData>& entries) {
  entries.clear();
  std::string abs, wire;
  if (!WirePath(path, abs, wire)) return Refuse(kErrInvalidName);
  bool unplaced = false;
  if (!List(wire, nullptr, false, entries, unplaced)) return false;
  if (entries.empty()) return Fail(kErrNoMoreFiles);
  return true;
}

bool FtpConnection::ListAll(const std::string& path, FullListing& out) {
  out = FullListing{};
  std::string abs, wire;
  if (!WirePath(path, abs, wire)) return Refuse(kErrInvalidName);
  out.mlsd = OffersMlsd(wire);
  return List(wire, out.mlsd ? "MLSD" : "LIST -a", out.mlsd, out.entries, out.unplaced);
}

bool FtpConnection::OffersMlsd(const std::string& dirWire) {
  if (impl_->mlsd < 0 && impl_->curl) {
    impl_->Reset();
    curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());
    curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str());
    int error = 0;
    // "*": a server that does not know FEAT offers no MLSD either.
    if (!SendCommands({"*FEAT"}, dirWire, error)) return false;
    impl_->mlsd = 0;
    for (const std::string& reply : impl_->replies) {
      if (reply.rfind("211", 0) != 0) continue;
      for (const std::string& line : text::SplitLines(reply)) {
        const std::string feature = text::ToUpperAscii(text::TrimSpaces(line));
        if (feature.rfind("MLST", 0) == 0 || feature.rfind("MLSD", 0) == 0) impl_->mlsd = 1;
      }
    }
  }
  return impl_->mlsd == 1;
}

bool FtpConnection::List(const std::string& wire, const char* command, bool mlsd,
                         std::vector<FtpFindData>& entries, bool& unplaced) {
  entries.clear();
  ORG_FTP_BEGIN();
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  impl_->now = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  impl_->listing = &entries;
  impl_->listingMlsd = mlsd;
  curl_easy_setopt(impl_->curl, CURLOPT_URL, UrlFor(wire, true).c_str());
  if (command) curl_easy_setopt(impl_->curl, CURLOPT_CUSTOMREQUEST, command);
  curl_easy_setopt(impl_->curl, CURLOPT_WRITEFUNCTION, &Impl::OnWriteListing);
  curl_easy_setopt(impl_->curl, CURLOPT_WRITEDATA, impl_.get());
  curl_easy_setopt(impl_->curl, CURLOPT_TIMEOUT, std::max(1L, impl_->options.listingTimeoutSeconds));
  int error = 0;
  const bool ok = Perform(error);
  // The last line may end without a line break.
  if (ok && !impl_->partialLine.empty() && !impl_->TakeLine(impl_->partialLine)) {
    error = impl_->overrun;
  }
  impl_->listing = nullptr;
  unplaced = impl_->unplaced;
  impl_->partialLine.clear();
  impl_->partialLine.shrink_to_fit();
  if (!ok || error) {
    entries.clear();
    entries.shrink_to_fit();
    return Fail(error);
  }
  impl_->Remember(wire, entries, true);
  return true;
}

void FtpConnection::RememberListing(const std::string& dir,
                                    const std::vector<FtpFindData>& entries) {
  std::string abs, wire;
  if (WirePath(dir, abs, wire)) impl_->Remember(wire, entries, false);
}

int PlaceNoReplace(const std::string& tmp, const std::string& to) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (::link(tmp.c_str(), to.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

namespace {

// The folder part (as sent) and the last name (UTF-8) of a path.
std::string ParentOf(const std::string& wire) {
  size_t slash = wire.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : wire.substr(0, slash);
}
std::string LastNameOf(const std::string& abs) { return abs.substr(abs.rfind('/') + 1); }

}  // namespace

bool FtpConnection::GetFile(const std::string& remote, const std::string& localPath,
                            bool failIfExists, const FtpProgress& progress) {
  std::string abs, wire;
  if (!WirePath(remote, abs, wire) || abs == "/") return Refuse(kErrInvalidName);
  // What holds the name now is the only entry the file may replace: anything saved there while
  // the bytes come is the user's newer work.
  struct stat st {};
  const bool existed = ::lstat(localPath.c_str(), &st) == 0;
  if (existed) {
    if (failIfExists) return Refuse(kErrFileExists);
  } else if (errno == ENAMETOOLONG) {
    return Refuse(kErrNameTooLong);
  }
  if (!impl_->curl) return Refuse(kErrIncorrectHandleState);
  const Impl::Listed* listed = impl_->Lookup(ParentOf(wire), LastNameOf(abs));
  if (!listed || (listed->size < 0 && !listed->sizeUnlisted)) {
    // Its folder's listing tells the size when the server announces none.
    std::vector<FtpFindData> siblings;
    // A failed listing leaves the size unknown, and a file of unknown size is refused below.
    static_cast<void>(FindFiles(abs.substr(0, std::max<size_t>(abs.rfind('/'), 1)), siblings));
    listed = impl_->Lookup(ParentOf(wire), LastNameOf(abs));
  }
  const int64_t listedSize = listed ? listed->size : -1;
  // A size this connection listed a moment ago, for this command, is the size to expect: the
  // SIZE command is left out (one command of three per file). A file that changed since then
  // fails as not whole, and nothing lands.
  const bool listedHere = listed && listed->own && listedSize >= 0;
  ORG_FTP_BEGIN();
  impl_->listedSize = listedSize;
  if (listedHere) curl_easy_setopt(impl_->curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  // The bytes go to a temporary file in the target folder, renamed into place when complete.
  // Its name is short and of its own, so that it fits wherever the real name fits.
  size_t slash = localPath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : localPath.substr(0, slash);
  std::string tmp = dir + "/.part-XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Refuse(errno == ENOSPC ? kErrDiskFull : kErrAccessDenied);
  std::string tmpPath(tmpl.data());
  ::fchmod(fd, FileModeFromUmask());
  impl_->fd = fd;
  curl_easy_setopt(impl_->curl, CURLOPT_URL, UrlFor(wire, false).c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_WRITEFUNCTION, &Impl::OnWriteFile);
  curl_easy_setopt(impl_->curl, CURLOPT_WRITEDATA, impl_.get());
  curl_slist* before = impl_->BeforeTransfer();
  curl_easy_setopt(impl_->curl, CURLOPT_PREQUOTE, before);
  impl_->WatchProgress(progress);
  int error = 0;
  bool ok = Perform(error);
  curl_easy_setopt(impl_->curl, CURLOPT_PREQUOTE, nullptr);
  curl_slist_free_all(before);
  if (ok) impl_->typeUnsure = false;
  impl_->fd = -1;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno == ENOSPC ? kErrDiskFull : kErrAccessDenied;
  }
  if (ok) {
    // Whole files only: the size the server announced for this transfer (SIZE or its 150
    // reply) or, when it announced none, the size the listing showed. A server that ends a
    // short transfer with 226 would otherwise leave a cut file under the real name.
    curl_off_t announced = -1;
    curl_easy_getinfo(impl_->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const int64_t expected = announced >= 0 ? static_cast<int64_t>(announced) : listedSize;
    if (impl_->received != expected) {
      ok = false;
      error = kErrConnectionAborted;
    }
  }
  if (ok) {
    // The entry there at the start is replaced; another one in its place is kept. A name
    // that was free, or whose entry went meanwhile, is taken only while nothing holds it.
    struct stat now {};
    int err = 0;
    if (existed && ::lstat(localPath.c_str(), &now) == 0) {
      if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        err = EEXIST;
      } else if (::rename(tmpPath.c_str(), localPath.c_str()) != 0) {
        err = errno;
      }
    } else {
      err = PlaceNoReplace(tmpPath, localPath);
    }
    if (err != 0) {
      ok = false;
      error = err == EEXIST ? kErrFileExists
              : err == ENAMETOOLONG ? kErrNameTooLong
                                    : kErrAccessDenied;
    }
  }
  if (!ok) {
    ::unlink(tmpPath.c_str());
    return Fail(error);
  }
  return true;
}

namespace {

// The commands that ask the server whether it holds the name `wire`, sent last in a call ("*":
// a refusal is an answer). Both resolve the name as every other command does. MDTM does not
// depend on the transfer type; SIZE is asked in binary mode, since servers that refuse it in
// ASCII mode answer 550 for any name there. The call's own transfer type is no help: libcurl
// takes a TYPE it sent as set even where the server refused it, and then sends none.
// `binary`: the call has just carried out a binary transfer (an upload's STOR, whose call fails
// where its TYPE I is refused), so the server is in binary mode and the TYPE is left out.
std::vector<std::string> NameQuery(const std::string& wire, bool binary = false) {
  if (binary) return {"*MDTM " + wire, "*SIZE " + wire};
  return {"*TYPE I", "*MDTM " + wire, "*SIZE " + wire};
}

// What the replies of a call that sent NameQuery last say about the name. The query's three
// replies follow each other; the SIZE's is the call's last that is 213 or a refusal (only a
// CWD's 250 may follow it). Held when MDTM or SIZE knows the name; free when SIZE, asked in
// binary mode (the TYPE taken), says 550 and MDTM says 550 too or is not offered at all;
// otherwise nothing is settled (no SIZE, a temporary refusal, a refused TYPE).
enum class NameAnswer { kHeld, kFree, kUnsettled };
NameAnswer NameAnswerOf(const std::vector<std::string>& replies, bool binary = false) {
  const auto code = [&](size_t i) {
    const std::string& r = replies[i];
    return r.size() >= 3 ? std::atoi(r.substr(0, 3).c_str()) : 0;
  };
  size_t n = replies.size();
  // The reply log keeps 64 replies: a full one may have lost the query's.
  if (n >= 64) return NameAnswer::kUnsettled;
  while (n > 0 && code(n - 1) != 213 && code(n - 1) < 400) --n;
  if (n < (binary ? 2u : 3u)) return NameAnswer::kUnsettled;
  const int type = binary ? 200 : code(n - 3), mdtm = code(n - 2), size = code(n - 1);
  if (mdtm == 213 || size == 213) return NameAnswer::kHeld;
  if (type >= 200 && type < 300 && size == 550 && (mdtm == 550 || mdtm == 500 || mdtm == 502)) {
    return NameAnswer::kFree;
  }
  return NameAnswer::kUnsettled;
}

}  // namespace

bool FtpConnection::PutFile(const std::string& localPath, const std::string& remote,
                            const FtpProgress& progress, Target target) {
  std::string abs, wire;
  if (!WirePath(remote, abs, wire) || abs == "/" || !IsNewName(LastNameOf(abs))) {
    return Refuse(kErrInvalidName);
  }
  if (target == Target::kFolder) return Refuse(kErrFileExists);
  // Without waiting: a named pipe opened for reading would wait for a writer, out of reach of
  // any cancel. Only a regular file is sent.
  int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Refuse(errno == ENOENT ? kErrFileNotFound : kErrAccessDenied);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Refuse(kErrAccessDenied);
  }
  if (!impl_->curl) {
    ::close(fd);
    return Refuse(kErrIncorrectHandleState);
  }
  leftBehind_.clear();
  const std::string folder = ParentOf(wire);
  // Every file goes by a temporary name of its own and is renamed into place once whole: a cut,
  // a cancel or a failure never leaves a part under the real name, another user's upload of the
  // same name never mixes with this one, and the clean-up only ever deletes a name no one else
  // can hold.
  SweepLeftUploads(folder);
  if (impl_->options.cancelled && impl_->options.cancelled->load()) {
    ::close(fd);
    return Refuse(kErrOperationCancelled);
  }
  const std::string& records = impl_->options.uploadRecordDir;
  const bool mayReplace = target == Target::kMayExist;
  std::string stored;
  int error = 0;
  bool ok = false, began = false;
  // A server may refuse the hidden form (a deny rule for names beginning with "."): its STOR is
  // refused before any byte moves, and the file goes once more by the form without the dot.
  for (int attempt = 0; attempt < 2; ++attempt) {
    stored = (folder == "/" ? "" : folder) + "/" + NewUploadTempName(!impl_->plainTemp);
    if (attempt > 0 && ::lseek(fd, 0, SEEK_SET) != 0) break;
    if (!records.empty()) UploadRecords::Get().Made(records, ServerKey(), folder, LastNameOf(stored));
    impl_->Reset();
    curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());
    curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str());
    impl_->fd = fd;
    impl_->total = st.st_size;
    curl_easy_setopt(impl_->curl, CURLOPT_URL, UrlFor(stored, false).c_str());
    curl_easy_setopt(impl_->curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(impl_->curl, CURLOPT_READFUNCTION, &Impl::OnRead);
    curl_easy_setopt(impl_->curl, CURLOPT_READDATA, impl_.get());
    curl_easy_setopt(impl_->curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    curl_easy_setopt(impl_->curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(impl_->curl, CURLOPT_DEBUGFUNCTION, &Impl::OnDebug);
    curl_easy_setopt(impl_->curl, CURLOPT_DEBUGDATA, impl_.get());
    // Right after the transfer's 226 and in the same call: how many bytes the server holds of
    // the temporary file ("*" lets a server without SIZE pass; it then has only its 226 to
    // confirm the file), and, where no file may be replaced, whether the server holds the real
    // name by its own rules (hidden, other case, trailing dots): a listing cannot tell that,
    // and another user may have stored it since.
    curl_slist* after = curl_slist_append(nullptr, ("*SIZE " + stored).c_str());
    if (!mayReplace) {
      for (const std::string& c : NameQuery(wire, true)) after = curl_slist_append(after, c.c_str());
    }
    curl_easy_setopt(impl_->curl, CURLOPT_POSTQUOTE, after);
    curl_slist* before = impl_->BeforeTransfer();
    curl_easy_setopt(impl_->curl, CURLOPT_PREQUOTE, before);
    impl_->WatchProgress(progress);
    ok = Perform(error);
    curl_easy_setopt(impl_->curl, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(impl_->curl, CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(before);
    curl_slist_free_all(after);
    if (ok) impl_->typeUnsure = false;
    impl_->fd = -1;
    // Whether the server may have written under `stored`: the STOR went out and was not refused
    // (its first reply was no 4xx or 5xx; a STOR left unanswered may still be carried out).
    began = impl_->storSent && (impl_->storReply.empty() || impl_->storReply[0] == '1' ||
                                impl_->storReply[0] == '2');
    const bool refusedHidden = !ok && !impl_->plainTemp && impl_->storSent &&
                               !impl_->storReply.empty() && impl_->storReply[0] == '5';
    if (!began && !records.empty()) UploadRecords::Get().Gone(records, LastNameOf(stored));
    if (!refusedHidden || (impl_->options.cancelled && impl_->options.cancelled->load())) break;
    impl_->plainTemp = true;
  }
  // A file another program wrote to while its bytes went (in place, its size kept) would land
  // as a mix of two versions that never existed: what was read is one version only where the
  // open file's size, modification and change time are still those of the start.
  if (ok) {
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_size != st.st_size ||
        after.st_mtim.tv_sec != st.st_mtim.tv_sec || after.st_mtim.tv_nsec != st.st_mtim.tv_nsec ||
        after.st_ctim.tv_sec != st.st_ctim.tv_sec || after.st_ctim.tv_nsec != st.st_ctim.tv_nsec) {
      ok = false;
      error = kErrLocalChanged;
    }
  }
  ::close(fd);
  // What the name's check answered: 1 taken, 0 free, -1 not settled.
  int nameTaken = -1;
  if (ok) {
    // The temporary file's SIZE reply comes before the name's query, if any; "213 <bytes>"
    // when the server knows the name.
    const size_t n = impl_->replies.size();
    const size_t queries = mayReplace ? 1 : 1 + NameQuery(wire, true).size();
    const std::string held = n >= queries ? impl_->replies[n - queries] : std::string();
    const int64_t bytes = SizeReplyBytes(held);
    if (bytes >= 0 && bytes != static_cast<int64_t>(st.st_size)) {
      ok = false;
      error = kErrConnectionAborted;
    }
    if (!mayReplace) {
      const NameAnswer answer = NameAnswerOf(impl_->replies, true);
      nameTaken = answer == NameAnswer::kHeld ? 1 : answer == NameAnswer::kFree ? 0 : -1;
    }
  }
  if (ok && !mayReplace) {
    // A server without SIZE, or one that refused it for now: asked once more, the way a rename
    // asks; unsettled, nothing replaces what may be there.
    bool taken = true;
    if (nameTaken < 0) {
      if (NameTaken(remote, taken)) {
        nameTaken = taken ? 1 : 0;
      } else {
        ok = false;
        error = lastError_;
      }
    }
    if (nameTaken == 1) {
      ok = false;
      error = kErrFileExists;
    }
  }
  // From the folder the transfer stood in: no CWD before, none before the next file's STOR. The
  // name was free a command ago; FTP has no rename that refuses an existing name, so one stored
  // in between by another user would still be replaced.
  // Once the rename goes out, the outcome is what the server did with it: that call is not cut
  // by a cancel but waits for its reply on the session's deadlines, so a cancel never reports a
  // file replaced as left alone (nor names a temporary file the rename took away). A cancel
  // that came before it renames nothing.
  if (ok && impl_->options.cancelled && impl_->options.cancelled->load()) {
    ok = false;
    error = kErrOperationCancelled;
  }
  if (ok) {
    ok = Changed({"RNFR " + stored, "RNTO " + wire}, stored, folder, false);
    // A call cut after the RNTO went out (the connection lost, its reply never came) may have
    // renamed: the server says what it holds now. The temporary name gone and the real name
    // holding this file's size: the file is in place. Otherwise the clean-up below decides.
    if (!ok && lastError_ != kErrExtended && RenameMade(stored, wire, st.st_size)) {
      ok = true;
      lastError_ = 0;
    }
  }
  if (error == kErrFileExists || error == kErrLocalChanged) {
    Refuse(error);
  } else if (!ok && error) {
    Fail(error);
  }
  // The temporary name is this call's alone; it holds something only once the STOR began.
  if (!ok && began && !DiscardUpload(stored)) {
    const std::string dirAbs = ParentOf(abs);
    leftBehind_ = (dirAbs == "/" ? "" : dirAbs) + "/" + LastNameOf(stored);
  } else if (began && !records.empty()) {
    UploadRecords::Get().Gone(records, LastNameOf(stored));
  }
  // The listed size of the name no longer holds, whatever the outcome.
  impl_->Forget(folder, LastNameOf(abs), true);
  return ok;
}

bool FtpConnection::DiscardUpload(const std::string& wirePath) {
  if (!impl_->curl) return false;
  // A cancel has already ended the call that failed; this one must still run, on the
  // deadlines of any command: a slow server that answers each reply late still answers, and
  // a shorter limit would leave the part that arrived behind.
  impl_->Reset(false);
  curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str());
  int error = 0;
  // When this fails, a temporary name at least stays out of every listing, and the caller
  // names it; the caller is told of the failure that came first. Whatever the DELE answers
  // (done to a change not made, refused for a name no longer there), the server's answer about
  // the name afterwards decides: a name it still holds was not removed, and one it says it does
  // not hold is not named to the user.
  std::vector<std::string> commands = NameQuery(wirePath);
  commands.insert(commands.begin(), "*DELE " + wirePath);
  if (!SendCommands(commands, ParentOf(wirePath), error)) {
    return false;
  }
  switch (NameAnswerOf(impl_->replies)) {
    case NameAnswer::kHeld:
      return false;
    case NameAnswer::kFree:
      return true;
    case NameAnswer::kUnsettled:
      break;
  }
  // Neither MDTM nor SIZE answered for it: the DELE's own word, a 2xx, is all there is.
  return std::none_of(impl_->replies.begin(), impl_->replies.end(), [](const std::string& r) {
    return !r.empty() && (r[0] == '4' || r[0] == '5') && r.rfind("500", 0) != 0 &&
           r.rfind("502", 0) != 0;
  });
}

bool FtpConnection::RenameMade(const std::string& storedWire, const std::string& wire,
                               int64_t bytes) {
  if (!impl_->curl) return false;
  impl_->Reset(false);
  curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str());
  int error = 0;
  if (!SendCommands(NameQuery(storedWire), ParentOf(wire), error) ||
      NameAnswerOf(impl_->replies) != NameAnswer::kFree) {
    return false;
  }
  impl_->Reset(false);
  curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str());
  if (!SendCommands({"*TYPE I", "*SIZE " + wire}, ParentOf(wire), error)) return false;
  const std::string want = "213 " + std::to_string(bytes);
  return std::any_of(impl_->replies.begin(), impl_->replies.end(), [&](const std::string& r) {
    return r.rfind(want, 0) == 0 && (r.size() == want.size() || r[want.size()] == '\r' ||
                                      r[want.size()] == '\n');
  });
}

bool FtpConnection::ChangeMadeAfterAll(const std::string& goneWire, const std::string& madeWire) {
  if (!impl_->curl || lastError_ == kErrExtended) return false;
  const int lost = lastError_;
  const auto answer = [&](const std::string& wire) {
    impl_->Reset(false);
    curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());
    curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str());
    int error = 0;
    return SendCommands(NameQuery(wire), ParentOf(wire), error) ? NameAnswerOf(impl_->replies)
                                                                : NameAnswer::kUnsettled;
  };
  // The entry acted on was read from a listing where its line was placed: a line the listing
  // cannot place (a name of another client's encoding) is another entry, never the gone one.
  // For the made name any line may be it, and only the safe side counts.
  bool goneListed = true, madeListed = false;
  bool ok = answer(goneWire) == NameAnswer::kFree && ListingHolds(goneWire, false, goneListed) &&
            !goneListed;
  if (ok && !madeWire.empty()) {
    ok = answer(madeWire) == NameAnswer::kHeld ||
         (ListingHolds(madeWire, true, madeListed) && madeListed);
  }
  lastError_ = ok ? 0 : lost;
  return ok;
}

bool FtpConnection::ListedBytes(const std::string& dirWire, std::set<std::string>& names,
                                bool& unplaced) {
  names.clear();
  const bool mlsd = OffersMlsd(dirWire);
  std::vector<FtpFindData> entries;
  if (!List(dirWire, mlsd ? "MLSD" : "LIST -a", mlsd, entries, unplaced)) return false;
  for (const FtpFindData& e : entries) names.insert(e.rawName);
  return true;
}

bool FtpConnection::ListingHolds(const std::string& wire, bool unplacedHolds, bool& holds) {
  std::set<std::string> names;
  bool unplaced = false;
  if (!ListedBytes(ParentOf(wire), names, unplaced)) return false;
  holds = (unplacedHolds && unplaced) || names.count(LastNameOf(wire)) > 0;
  return true;
}

std::string FtpConnection::ServerKey() const {
  return host_ + ":" + std::to_string(port_) + ":" + userName_;
}

void FtpConnection::SweepLeftUploads(const std::string& dirWire) {
  const std::string& records = impl_->options.uploadRecordDir;
  if (records.empty() || !impl_->curl || !impl_->swept.insert(dirWire).second) return;
  const std::vector<UploadRecords::Left> left = UploadRecords::Get().Take(records, ServerKey(), dirWire);
  std::set<std::string> removed;
  const auto cancelled = [this] {
    return impl_->options.cancelled && impl_->options.cancelled->load();
  };
  for (const UploadRecords::Left& l : left) {
    // A cancel ends the sweep at once: what is not yet removed stays written down for a later
    // upload, as does a name whose call the cancel cut (the server may or may not have
    // removed it; the next sweep asks again).
    if (cancelled()) break;
    const std::string wire = (dirWire == "/" ? "" : dirWire) + "/" + l.name;
    // Its own call each; a name that still answers MDTM after the DELE (or that the server
    // would not remove) stays written down for a later upload.
    impl_->Reset();
    curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());
    curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str());
    int error = 0;
    if (!SendCommands({"*DELE " + wire, "*MDTM " + wire}, dirWire, error)) break;
    if (std::none_of(impl_->replies.begin(), impl_->replies.end(),
                     [](const std::string& r) { return r.rfind("213", 0) == 0; })) {
      removed.insert(l.name);
    }
  }
  UploadRecords::Get().Settle(left, removed);
  // A sweep cut short is taken up again by this connection's next upload into the folder.
  if (cancelled()) impl_->swept.erase(dirWire);
}

bool UploadTargets::Load(FtpConnection& conn, const std::string& dir) {
  known_ = false;
  listed_.clear();
  folders_.clear();
  keys_.clear();
  stored_.clear();
  entries_.clear();
  FtpConnection::FullListing listing;
  if (!conn.ListAll(dir, listing)) return false;
  known_ = !listing.unplaced;
  for (const FtpFindData& e : listing.entries) {
    listed_.insert(e.name);
    keys_.insert(SameNameKey(e.name));
    // A link the listing does not resolve may lead to a folder: it is kept as one is.
    if (e.attributes & (kAttrDirectory | kAttrLink)) folders_.insert(e.name);
  }
  entries_ = std::move(listing.entries);
  return true;
}

FtpConnection::Target UploadTargets::Claim(const std::string& name) const {
  // Only an exact name stands for a file that was seen: a match with case ignored may be
  // another file on a server that tells case apart (hidden, or stored meanwhile), and an
  // earlier file of this upload that did not land proves nothing about the name.
  if (stored_.count(name) > 0) return FtpConnection::Target::kMayExist;
  // A folder (or a link the listing shows as one) is never replaced by a file.
  if (folders_.count(name) > 0) return FtpConnection::Target::kFolder;
  if (known_ && listed_.count(name) > 0) return FtpConnection::Target::kMayExist;
  // A listed entry the server may take this name for (another case, trailing dots or blanks)
  // is refused as a folder is: a link to a folder, or one that leads nowhere, answers the
  // server's questions about the name as a free name does.
  if (listed_.count(name) == 0 && keys_.count(SameNameKey(name)) > 0) {
    return FtpConnection::Target::kFolder;
  }
  return FtpConnection::Target::kNew;
}

void UploadTargets::Stored(const std::string& name) { stored_.insert(name); }

bool FtpConnection::Changed(std::vector<std::string> commands, const std::string& goneWire,
                            const std::string& dirWire, bool cancellable) {
  // A server may answer 250 to a change it did not make: in the same call, MDTM asks about the
  // name the change took away, and a name that still answers (213) fails the change. A server
  // without MDTM has only its word.
  commands.push_back("*MDTM " + goneWire);
  if (cancellable) {
    if (!Quote(commands, dirWire)) return false;
  } else {
    if (!impl_->curl) return Refuse(kErrIncorrectHandleState);
    impl_->Reset(false);
    curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());
    curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str());
    int error = 0;
    if (!SendCommands(commands, dirWire, error)) return Fail(error);
  }
  // No other reply of such a call begins with 213.
  for (const std::string& reply : impl_->replies) {
    if (reply.rfind("213", 0) == 0) return Fail(kErrExtended);
  }
  // A link to a folder, or one that leads nowhere, and a folder answer MDTM 550 whether they
  // are there or not: for a name listed as one, the folder's fresh listing tells whether the
  // change was made.
  const Impl::Listed* listed = impl_->Lookup(ParentOf(goneWire), ByteName(LastNameOf(goneWire)));
  if (listed && listed->maybeFolder) {
    const std::string said = impl_->lastReply;
    bool holds = true;
    if (!ListingHolds(goneWire, false, holds)) return false;
    if (holds) {
      impl_->lastReply = said;
      return Fail(kErrExtended);
    }
  }
  return true;
}

bool FtpConnection::Quote(const std::vector<std::string>& commands, const std::string& dirWire) {
  ORG_FTP_BEGIN();
  int error = 0;
  return SendCommands(commands, dirWire, error) ? true : Fail(error);
}

bool FtpConnection::SendCommands(const std::vector<std::string>& commands,
                                 const std::string& dirWire, int& error) {
  curl_slist* list = nullptr;
  for (const std::string& c : commands) list = curl_slist_append(list, c.c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_URL, UrlFor(dirWire, true).c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(impl_->curl, CURLOPT_QUOTE, list);
  const bool ok = Perform(error);
  curl_easy_setopt(impl_->curl, CURLOPT_QUOTE, nullptr);
  curl_slist_free_all(list);
  return ok;
}

bool FtpConnection::ServerSize(const std::string& wire, int64_t& size) {
  size = -1;
  if (!Quote({"*TYPE I", "*SIZE " + wire}, ParentOf(wire))) return false;
  // The login's and the TYPE's replies aside, only the SIZE's begins with 213.
  for (const std::string& reply : impl_->replies) {
    if (reply.rfind("213 ", 0) == 0) size = SizeReplyBytes(reply);
  }
  return true;
}

bool FtpConnection::DeleteFile(const std::string& remote) {
  std::string abs, wire;
  if (!WirePath(remote, abs, wire) || abs == "/") return Refuse(kErrInvalidName);
  // Only the file that was listed: a name whose file the server gives another size now (stored
  // again by another user since the listing) keeps it.
  const Impl::Listed* listed = impl_->Lookup(ParentOf(wire), LastNameOf(abs));
  if (const int64_t listedSize = listed ? listed->size : -1; listedSize >= 0) {
    int64_t now = -1;
    if (!ServerSize(wire, now)) return false;
    if (now >= 0 && now != listedSize) return Refuse(kErrFileChanged);
  }
  // A reply lost after the DELE went out: the server may have removed the file all the same.
  if (!Changed({"DELE " + wire}, wire) && !ChangeMadeAfterAll(wire, "")) return false;
  impl_->Forget(ParentOf(wire), LastNameOf(abs), false);
  return true;
}

bool FtpConnection::RenameFile(const std::string& from, const std::string& to) {
  leftBehind_.clear();
  std::string a, b, wa, wb;
  if (!WirePath(from, a, wa) || !WirePath(to, b, wb) || a == "/" || !IsNewName(LastNameOf(b))) {
    return Refuse(kErrInvalidName);
  }
  // Never over an existing entry: the server, not a listing, says whether the name is free.
  bool taken = true;
  if (!NameTaken(b, taken)) return false;
  const bool caseOnly = ParentOf(a) == ParentOf(b) && LastNameOf(a) != LastNameOf(b) &&
                        FoldCase(LastNameOf(a)) == FoldCase(LastNameOf(b));
  // A change of letter case alone: a server that ignores case answers for the new name with the
  // file itself, one that tells case apart with another file (hidden, perhaps).
  if (taken && caseOnly) return RenameCaseOnly(a, b, wa, wb);
  if (taken) return Refuse(kErrFileExists);
  // MDTM and SIZE answer 550 for a link to a folder and for one that leads nowhere, as for a
  // free name, and the RNTO would replace the link: the name is free only where the folder's
  // fresh listing, hidden entries included, does not hold it either, nor any entry the server
  // may take it for (another case, trailing dots or blanks), the file itself aside.
  FullListing here;
  if (!ListAll(ParentOf(b), here)) return false;
  const std::string key = SameNameKey(LastNameOf(b));
  const bool sameFolder = ParentOf(a) == ParentOf(b);
  if (std::any_of(here.entries.begin(), here.entries.end(), [&](const FtpFindData& e) {
        return e.name == LastNameOf(b) ||
               (SameNameKey(e.name) == key && !(sameFolder && e.name == LastNameOf(a)));
      })) {
    return Refuse(kErrFileExists);
  }
  if (caseOnly) {
    // A server may answer 250 to a change it did not make, and one that ignores case answers
    // for the old spelling afterwards too: the listing decides. The change was made where it
    // shows the new spelling, or no longer the old one (a hide rule may cover the new). A reply
    // that did not come, of the rename or of the listing, is asked about as any other change's.
    std::set<std::string> names;
    bool unplaced = false;
    if (!Quote({"RNFR " + wa, "RNTO " + wb}, ParentOf(wa)) ||
        !ListedBytes(ParentOf(wb), names, unplaced)) {
      if (!ChangeMadeAfterAll(wa, wb)) return false;
    } else if (names.count(LastNameOf(wa)) > 0 && names.count(LastNameOf(wb)) == 0) {
      return Fail(kErrExtended);
    }
  } else if (!Changed({"RNFR " + wa, "RNTO " + wb}, wa) && !ChangeMadeAfterAll(wa, wb)) {
    return false;
  }
  impl_->Forget(ParentOf(wa), LastNameOf(a), false);
  impl_->Forget(ParentOf(wb), LastNameOf(b), true);
  return true;
}

bool FtpConnection::RenameCaseOnly(const std::string& from, const std::string& to,
                                   const std::string& fromWire, const std::string& toWire) {
  // No listing and no third spelling tells the two servers apart for sure (a hide rule may
  // cover any spelling): the file is moved aside first, and then the new spelling answers only
  // where another file holds it. The interim name is one every listing shows, and it says what
  // it is: should the program be killed or the connection lost while the file stands there,
  // the user finds it.
  const std::string folder = ParentOf(from);
  const std::string aside = (folder == "/" ? "" : folder) + "/" +
                            RenameAsideName(text::Cp932ToUtf8(LastNameOf(fromWire)));
  std::string asideAbs, asideWire;
  if (!WirePath(aside, asideAbs, asideWire)) return Refuse(kErrInvalidName);
  bool held = true;
  if (!NameTaken(aside, held)) return false;
  if (held) return Refuse(kErrFileExists);
  // The first error, told in the end whatever the clean-up answers.
  int firstError = 0;
  std::string firstReply;
  const auto keepFirst = [&] {
    firstError = lastError_;
    firstReply = lastResponse_;
  };
  const auto tellFirst = [&] {
    lastError_ = firstError;
    lastResponse_ = firstReply;
    inet::SetLastError(lastError_, lastResponse_);
    return false;
  };
  // Where the server's answers leave it unsettled whether the file stands under the interim
  // name, the user is told to look there.
  const auto standsAside = [&] {
    bool there = true;
    return !NameTakenWire(asideWire, there, false) || there;
  };
  if (!Changed({"RNFR " + fromWire, "RNTO " + asideWire}, fromWire)) {
    // Refused, or cut with its reply lost: the server says where the file is.
    keepFirst();
    if (!standsAside()) return tellFirst();
  } else {
    // From here the file is under the interim name: it goes on, or back, whatever comes (a
    // cancel cuts none of these calls).
    bool clash = true;
    if (!NameTakenWire(toWire, clash, false)) {
      keepFirst();
    } else if (clash) {
      Refuse(kErrFileExists);
      keepFirst();
    } else if (Changed({"RNFR " + asideWire, "RNTO " + toWire}, asideWire, ParentOf(asideWire),
                       false)) {
      impl_->Forget(ParentOf(fromWire), LastNameOf(from), false);
      impl_->Forget(ParentOf(toWire), LastNameOf(to), true);
      return true;
    } else {
      // Refused (another user stored the new spelling since), or cut: where the file no longer
      // stands aside, the rename reached the new spelling.
      keepFirst();
      if (!standsAside()) {
        impl_->Forget(ParentOf(fromWire), LastNameOf(from), false);
        impl_->Forget(ParentOf(toWire), LastNameOf(to), true);
        return true;
      }
    }
  }
  // Back under the old name, only where the server says that name is still free: another user
  // may have stored it while the file stood aside, and a rename would replace that file.
  bool oldTaken = true;
  if (!NameTakenWire(fromWire, oldTaken, false) || oldTaken ||
      (!Changed({"RNFR " + asideWire, "RNTO " + fromWire}, asideWire, ParentOf(asideWire), false) &&
       standsAside())) {
    leftBehind_ = asideAbs;
  }
  return tellFirst();
}

bool FtpConnection::NameTaken(const std::string& path, bool& taken) {
  std::string abs, wire;
  if (!WirePath(path, abs, wire) || abs == "/") return Refuse(kErrInvalidName);
  return NameTakenWire(wire, taken, true);
}

bool FtpConnection::NameTakenWire(const std::string& wire, bool& taken, bool cancellable) {
  if (!impl_->curl) return Refuse(kErrIncorrectHandleState);
  impl_->Reset(cancellable);
  curl_easy_setopt(impl_->curl, CURLOPT_USERNAME, userName_.c_str());
  curl_easy_setopt(impl_->curl, CURLOPT_PASSWORD, password_.c_str());
  int error = 0;
  if (!SendCommands(NameQuery(wire), ParentOf(wire), error)) return Fail(error);
  const NameAnswer answer = NameAnswerOf(impl_->replies);
  if (answer == NameAnswer::kUnsettled) return Fail(kErrExtended);
  taken = answer == NameAnswer::kHeld;
  return true;
}

bool FtpConnection::CreateDirectory(const std::string& path) {
  std::string abs, wire;
  if (!WirePath(path, abs, wire) || !IsNewName(LastNameOf(abs))) return Refuse(kErrInvalidName);
  return Quote({"MKD " + wire});
}

bool FtpConnection::RemoveDirectory(const std::string& path) {
  std::string abs, wire;
  if (!WirePath(path, abs, wire) || abs == "/") return Refuse(kErrInvalidName);
  if (!Quote({"RMD " + wire})) return false;
  impl_->Forget(ParentOf(wire), LastNameOf(abs), false);
  return true;
}

}  // namespace inet
