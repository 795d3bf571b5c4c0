#include "standins/cabinet.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>

#include "platform/text/dates.h"
#include "platform/text/encoding.h"
#include "platform/text/files.h"
#include "platform/text/keyvalue.h"
#include "platform/text/strings.h"

namespace cabinet {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxDepth = 20;
constexpr size_t kMaxNameChars = 100;

bool IsCode(const std::string& s, size_t length) {
  if (s.size() != length) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c); });
}

bool IsDigits(const std::string& s, size_t length) {
  return s.size() == length && s.find_first_not_of("0123456789") == std::string::npos;
}

bool ParseNumber(const std::string& s, long& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  out = std::stol(s);
  return true;
}

// A folder name the service keeps: it travels unescaped in comma-separated replies and in the
// tab-separated data file, and a reply holding "ERROR:" reads as a failure for every client.
bool ValidName(const std::string& name) {
  if (text::TrimBlanks(name).empty() || name.find(',') != std::string::npos ||
      name.find("ERROR:") != std::string::npos || !text::IsValidUtf8(name)) {
    return false;
  }
  size_t chars = 0;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return chars <= kMaxNameChars;
}

// A text of the data file that travels unescaped in a comma-separated reply (a cabinet's HTTP
// path): no comma, no control character, nothing that reads as a failure.
bool ValidReplyField(const std::string& s) {
  return s.find(',') == std::string::npos && s.find("ERROR:") == std::string::npos &&
         text::IsValidUtf8(s) &&
         std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// v in decimal, zero-padded on the left to width digits.
std::string ZeroPadded(long v, size_t width) {
  std::string digits = std::to_string(v);
  return digits.size() < width ? std::string(width - digits.size(), '0') + digits : digits;
}

void Stamp(std::string& ymd, std::string& hms) {
  text::LocalStamp now = text::LocalNow();
  ymd = std::move(now.ymd);
  hms = std::move(now.hms);
}

// True when every component from root down to root/rel is a real directory (no symbolic
// link), so nothing done there can reach outside the root.
bool RealDirectoryChain(const std::string& root, const std::string& rel) {
  std::string path = root;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    path += "/" + rel.substr(pos, slash - pos);
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    pos = slash + 1;
  }
  return true;
}

bool ReadSettingsFile(const std::string& path, std::map<std::string, std::string>& out,
                      std::string& errText) {
  std::vector<text::KeyValueLine> lines;
  if (!text::ReadKeyValueFile(path, lines, errText)) return false;
  for (const text::KeyValueLine& line : lines) {
    if (!line.separated) {
      errText = path + ": invalid line (key=value expected)";
      return false;
    }
    out[text::ToUpperAscii(text::TrimBlanks(line.key))] = text::TrimBlanks(line.value);
  }
  return true;
}

// Removes a folder's directory below the root and everything in it. A directory already gone
// is removed; a symbolic link in its place is removed as a link, never followed. False when
// something of it is left, or when the way to it leaves the root (it is then left alone).
bool RemoveFolderDirectory(const std::string& root, const std::string& rel) {
  const std::string path = root + "/" + rel;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (!fs::exists(st)) return st.type() == fs::file_type::not_found;
  const size_t slash = rel.rfind('/');
  if (!RealDirectoryChain(root, slash == std::string::npos ? "" : rel.substr(0, slash))) {
    return false;
  }
  if (fs::is_symlink(st)) return fs::remove(path, ec) && !ec;
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace

bool LoadSettings(const std::string& pageFolder, Settings& out, std::string& errText) {
  std::map<std::string, std::string> kv;
  if (!ReadSettingsFile(pageFolder + "/" + kSettingsName, kv, errText)) return false;
  auto get = [&](const char* key) {
    auto it = kv.find(key);
    return it == kv.end() ? std::string() : it->second;
  };
  auto local = [&](const std::string& p) {
    return fs::path(p).is_absolute() ? p : (fs::path(pageFolder) / p).lexically_normal().string();
  };
  out.svAddress = get("SV_ADDRESS");
  out.svFolder = get("SV_FOLDER");
  const std::string root = get("CABINET_ROOT");
  if (out.svAddress.empty() || out.svFolder.empty() || root.empty()) {
    errText = std::string(kSettingsName) + ": SV_ADDRESS, SV_FOLDER and CABINET_ROOT are needed";
    return false;
  }
  out.cabinetRoot = local(root);
  while (out.cabinetRoot.size() > 1 && out.cabinetRoot.back() == '/') out.cabinetRoot.pop_back();
  out.dataFile = local(get("DATA_FILE").empty() ? "cabinet.dat" : get("DATA_FILE"));
  for (auto [key, field] : {std::pair{"MAINFORM_BACK_COLOR", &out.mainColor},
                            std::pair{"SERVER_LISTVIEW_COLOR", &out.serverColor},
                            std::pair{"LOCAL_LISTVIEW_COLOR", &out.localColor}}) {
    std::string v = get(key);
    if (v.empty()) continue;
    if (v.size() > 6 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      errText = std::string(kSettingsName) + ": " + key + " is no colour";
      return false;
    }
    *field = v;
  }
  return true;
}

Store::Store(Settings settings) : settings_(std::move(settings)) {}

bool Store::Load(std::string& errText) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (LoadLocked(errText)) {
    refused_ = false;
    return true;
  }
  // Nothing of a refused file is served: every request answers an error until it is mended
  // and the service started again.
  cabinets_.clear();
  folders_.clear();
  nextSeq_.clear();
  refused_ = true;
  return false;
}

bool Store::LoadLocked(std::string& errText) {
  cabinets_.clear();
  folders_.clear();
  nextSeq_.clear();
  std::string bytes;
  if (!text::ReadFile(settings_.dataFile, bytes, errText)) return false;
  int lineNo = 0;
  for (const std::string& line : text::SplitLines(bytes)) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = text::Split(line, "\t");
    auto bad = [&](const std::string& why) {
      errText = settings_.dataFile + " line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    if (f[0] == "CABINET" && f.size() == 4) {
      if (!IsCode(f[1], 4) || FindCabinet(f[1])) return bad("invalid or repeated cabinet code");
      if (!ValidName(f[2])) return bad("invalid cabinet name");
      if (!ValidReplyField(f[3])) return bad("invalid cabinet path");
      cabinets_.push_back({f[1], f[2], f[3], {}});
    } else if (f[0] == "RIGHT" && f.size() == 4) {
      Cabinet* cab = const_cast<Cabinet*>(FindCabinet(f[1]));
      if (!cab || (f[3] != "Z" && f[3] != "W" && f[3] != "R")) return bad("invalid right");
      cab->rights[f[2] == "*" ? "*" : text::ToUpperAscii(f[2])] = f[3];
    } else if (f[0] == "FOLDER" && f.size() == 7) {
      if (!IsCode(f[1], 9) || !FindCabinet(f[2]) ||
          (f[3] != kNoParent && !IsCode(f[3], 9)) || !ValidName(f[4]) || !IsDigits(f[5], 8) ||
          !IsDigits(f[6], 6)) {
        return bad("invalid folder");
      }
      // A folder's code is its cabinet's code and five more characters: the listing names a
      // folder by its cabinet and those five, and new codes are numbered per cabinet.
      if (f[1].compare(0, 4, f[2]) != 0) return bad("folder code outside its cabinet");
      if (FindCode(f[1])) return bad("repeated folder code");
      folders_.push_back({f[1], f[2], f[3], f[4], f[5], f[6]});
      long seq = 0;
      if (ParseNumber(f[1].substr(4), seq)) {
        nextSeq_[f[2]] = std::max(nextSeq_[f[2]], static_cast<int>(seq) + 1);
      }
    } else if (f[0] == "NEXT" && f.size() == 3) {
      // The next number of a cabinet's codes: it outlives the folders that used the numbers
      // before it, so a deleted folder's code is never given to a new folder.
      long seq = 0;
      if (!FindCabinet(f[1]) || !ParseNumber(f[2], seq)) return bad("invalid next code");
      nextSeq_[f[1]] = std::max(nextSeq_[f[1]], static_cast<int>(seq));
    } else {
      return bad("unknown record");
    }
  }
  // Every folder hangs from its cabinet's top through existing folders of the same cabinet,
  // within the depth limit: a missing parent, a cycle or a deeper tree refuses the file.
  for (const Folder& f : folders_) {
    if (f.parent != kNoParent && !FindFolder(f.cabinet, f.parent)) {
      errText = settings_.dataFile + ": folder " + f.code + ": its parent " + f.parent +
                " is no folder of cabinet " + f.cabinet;
      return false;
    }
  }
  for (const Folder& f : folders_) {
    if (TreeOf(f.code).empty()) {
      errText = settings_.dataFile + ": folder " + f.code + ": its parents form a cycle or lie "
                "more than " + std::to_string(kMaxDepth) + " levels deep";
      return false;
    }
  }
  return true;
}

bool Store::Save(std::string& errText) {
  std::string out = "# cabinets of the cabinet service stand-in (rewritten by the service)\n";
  for (const Cabinet& c : cabinets_) {
    out += "CABINET\t" + c.code + "\t" + c.name + "\t" + c.httpBase + "\n";
    for (const auto& [user, right] : c.rights) {
      out += "RIGHT\t" + c.code + "\t" + user + "\t" + right + "\n";
    }
  }
  for (const Folder& f : folders_) {
    out += "FOLDER\t" + f.code + "\t" + f.cabinet + "\t" + f.parent + "\t" + f.name + "\t" +
           f.ymd + "\t" + f.hms + "\n";
  }
  for (const auto& [cab, seq] : nextSeq_) {
    out += "NEXT\t" + cab + "\t" + std::to_string(seq) + "\n";
  }
  return text::WriteFileAtomic(settings_.dataFile, out, text::FileMode::Given(0600), errText);
}

std::vector<Folder> Store::Folders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folders_;
}

std::vector<Cabinet> Store::Cabinets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cabinets_;
}

const Cabinet* Store::FindCabinet(const std::string& code) const {
  for (const Cabinet& c : cabinets_) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

std::string Store::RightOf(const Cabinet& cab, const std::string& userId) const {
  auto it = cab.rights.find(text::ToUpperAscii(userId));
  if (it == cab.rights.end()) it = cab.rights.find("*");
  return it == cab.rights.end() ? "" : it->second;
}

std::vector<const Folder*> Store::Children(const std::string& cab,
                                           const std::string& parent) const {
  std::vector<const Folder*> out;
  for (const Folder& f : folders_) {
    if (f.cabinet == cab && f.parent == parent) out.push_back(&f);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Folder* a, const Folder* b) { return a->name < b->name; });
  return out;
}

const Folder* Store::FindCode(const std::string& code) const {
  for (const Folder& f : folders_) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

const Folder* Store::FindFolder(const std::string& cab, const std::string& code) const {
  for (const Folder& f : folders_) {
    if (f.code == code && f.cabinet == cab) return &f;
  }
  return nullptr;
}

std::string Store::TreeOf(const std::string& code) const {
  std::string tree, cur = code;
  for (size_t depth = 0; depth < kMaxDepth && cur != kNoParent; ++depth) {
    const Folder* f = FindCode(cur);
    if (!f) return "";
    tree = tree.empty() ? cur : cur + "/" + tree;
    cur = f->parent;
  }
  return cur == kNoParent ? tree : "";
}

std::string Store::DirectoryOf(const std::string& cab, const std::string& tree) const {
  return "cabinet" + cab + (tree.empty() ? "" : "/" + tree);
}

bool Store::ParentMatches(const std::string& cab, const std::string& parent,
                          const std::string& tree) const {
  if (parent.empty() || parent == kNoParent) return tree.empty();
  auto it = std::find_if(folders_.begin(), folders_.end(),
                         [&](const Folder& f) { return f.code == parent && f.cabinet == cab; });
  return it != folders_.end() && TreeOf(parent) == tree;
}

std::string Store::Handle(const std::string& userId, const pageengine::RequestObject& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (refused_) return "ERROR:DATAFILE";
  const std::string req = r.QueryString("ReqNo");
  if (req == "01") return Info();
  if (req == "32") return Count(userId, r, false);
  if (req == "42") return Page(userId, r, false);
  if (req == "33") return Count(userId, r, true);
  if (req == "43") return Page(userId, r, true);
  if (req == "11") return FolderInfo(userId, r);
  if (req == "10") return Change(userId, r);
  return "ERROR:NOREQUESTCODE";
}

std::string Store::Info() {
  return settings_.svAddress + "," + settings_.svFolder + "," + settings_.mainColor + "," +
         settings_.serverColor + "," + settings_.localColor;
}

// The rows of a list request: the cabinets the user may see, or the sub-folders of the folder
// named by open_cab_cd and the last five characters of its code in open_fol_cd (empty: the
// cabinet's top). Answers "" or an error reply.
std::string Store::ListRows(const std::string& userId, const pageengine::RequestObject& r,
                            bool folders, std::vector<std::string>& rows) const {
  if (!folders) {
    for (const Cabinet& c : cabinets_) {
      std::string right = RightOf(c, userId);
      if (!right.empty()) {
        rows.push_back("cabinet" + c.code + "," + c.name + "," + right + "," + c.httpBase);
      }
    }
    return "";
  }
  const Cabinet* cab = FindCabinet(r.QueryString("open_cab_cd"));
  if (!cab || RightOf(*cab, userId).empty()) return "ERROR:NORIGHT";
  const std::string f5 = r.QueryString("open_fol_cd");
  std::string parent = kNoParent;
  if (!f5.empty()) {
    // Every code of the cabinet begins with the cabinet's: the five characters name one folder.
    const Folder* open = f5.size() == 5 ? FindFolder(cab->code, cab->code + f5) : nullptr;
    if (!open) return "ERROR:FOLDER_notfound";
    parent = open->code;
  }
  for (const Folder* f : Children(cab->code, parent)) rows.push_back(f->code + "," + f->name);
  return "";
}

std::string Store::Count(const std::string& userId, const pageengine::RequestObject& r,
                         bool folders) {
  std::vector<std::string> rows;
  std::string error = ListRows(userId, r, folders, rows);
  return error.empty() ? std::to_string(rows.size()) : error;
}

std::string Store::Page(const std::string& userId, const pageengine::RequestObject& r,
                        bool folders) {
  long start = 1, count = 20;
  if (!ParseNumber(r.QueryString("S_pos"), start) || !ParseNumber(r.QueryString("B_pos"), count) ||
      start < 1) {
    return "ERROR:PARAMETER";
  }
  std::vector<std::string> rows;
  std::string error = ListRows(userId, r, folders, rows);
  if (!error.empty()) return error;
  // A page that starts beyond the rows answers empty, as the paging client expects.
  std::string out;
  for (long i = start - 1; i < static_cast<long>(rows.size()) && i < start - 1 + count; ++i) {
    if (!out.empty()) out += ",";
    out += rows[i];
  }
  return out;
}

std::string Store::FolderInfo(const std::string& userId, const pageengine::RequestObject& r) {
  const Cabinet* cab = FindCabinet(r.QueryString("cab_cd"));
  if (!cab || RightOf(*cab, userId).empty()) return "ERROR:NORIGHT";
  const std::string code = r.QueryString("fol_cd");
  for (const Folder& f : folders_) {
    if (f.code == code && f.cabinet == cab->code) return f.ymd + "," + f.hms;
  }
  return "ERROR:FOLDER_notfound";
}

std::string Store::Change(const std::string& userId, const pageengine::RequestObject& r) {
  const Cabinet* cab = FindCabinet(r.QueryString("sel_cab_cd"));
  if (!cab || RightOf(*cab, userId).empty()) return "ERROR:NORIGHT";
  // Folders are created, renamed and deleted only with the full right.
  if (RightOf(*cab, userId) != "Z") return "ERROR:NORIGHT";
  const std::string kbn = r.QueryString("Kbn");
  std::string parent = r.QueryString("cre_joi_cd");
  const std::string tree = r.QueryString("cre_joi_tree");
  if (parent.empty()) parent = kNoParent;
  if (!ParentMatches(cab->code, parent, tree)) return "ERROR:FOLDER_notfound";
  if (kbn == "3") return Create(*cab, parent, r.QueryString("cre_fol_nm"));
  if (kbn == "2") {
    return Rename(*cab, r.QueryString("cre_fol_cd"), parent, r.QueryString("cre_fol_nm"),
                  r.QueryString("upd_ymd"), r.QueryString("upd_hms"));
  }
  if (kbn == "1") return Delete(*cab, r.QueryString("cre_fol_cd"), parent);
  return "ERROR:PARAMETER";
}

std::string Store::Create(const Cabinet& cab, const std::string& parent, const std::string& name) {
  const std::string tree = parent == kNoParent ? "" : TreeOf(parent);
  const size_t depth = tree.empty() ? 0 : std::count(tree.begin(), tree.end(), '/') + 1;
  if (depth >= kMaxDepth) return "ERROR:FOLDER_depth";
  if (!ValidName(name)) return "ERROR:FOLDER_name";
  for (const Folder* f : Children(cab.code, parent)) {
    if (text::EqualsNoCase(f->name, name)) return "ERROR:FOLDER_duplication";
  }
  const std::string parentDir = DirectoryOf(cab.code, tree);
  if (!RealDirectoryChain(settings_.cabinetRoot, parentDir)) return "ERROR:FOLDER_directory";
  // A new folder gets a directory of its own: a directory already there under the next code
  // (left by a folder whose deletion or creation was cut short) holds files that belong to
  // nobody who may see the new folder, so its code is passed over and stays taken.
  int seq = nextSeq_.count(cab.code) ? nextSeq_[cab.code] : 1;
  Folder f{"", cab.code, parent, name, "", ""};
  std::string dir;
  for (;; ++seq) {
    if (seq > 99999) return "ERROR:FOLDER_full";
    f.code = cab.code + ZeroPadded(seq, 5);
    dir = settings_.cabinetRoot + "/" + parentDir + "/" + f.code;
    // The process's umask decides who else may write: an installation whose FTP server runs
    // as another user sets it (or a shared group) so that files can be sent into the folder.
    if (::mkdir(dir.c_str(), 0777) == 0) break;
    if (errno != EEXIST) return "ERROR:FOLDER_directory";
  }
  Stamp(f.ymd, f.hms);
  const int before = nextSeq_.count(cab.code) ? nextSeq_[cab.code] : 1;
  nextSeq_[cab.code] = seq + 1;
  folders_.push_back(f);
  std::string err;
  if (!Save(err)) {
    folders_.pop_back();
    nextSeq_[cab.code] = before;
    ::rmdir(dir.c_str());
    return "ERROR:FOLDER_save";
  }
  return f.code;
}

std::string Store::Rename(const Cabinet& cab, const std::string& code, const std::string& parent,
                          const std::string& name, const std::string& ymd,
                          const std::string& hms) {
  auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) {
    return f.code == code && f.cabinet == cab.code && f.parent == parent;
  });
  if (it == folders_.end()) return "ERROR:FOLDER_notfound";
  // The stamps read before the edit must still be the stored ones.
  if (it->ymd != ymd || it->hms != hms) return "ERROR:FOLDER_changed";
  if (!ValidName(name)) return "ERROR:FOLDER_name";
  for (const Folder* f : Children(cab.code, parent)) {
    if (f->code != code && text::EqualsNoCase(f->name, name)) return "ERROR:FOLDER_duplication";
  }
  Folder before = *it;
  it->name = name;
  Stamp(it->ymd, it->hms);
  if (it->ymd == before.ymd && it->hms == before.hms) {
    // A second change within the same second must still move the stamp that the next
    // rename is checked against.
    it->hms = ZeroPadded((std::stol(before.hms) + 1) % 1000000, 6);
  }
  std::string err;
  if (!Save(err)) {
    *it = before;
    return "ERROR:FOLDER_save";
  }
  return "OK";
}

std::string Store::Delete(const Cabinet& cab, const std::string& code, const std::string& parent) {
  auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) {
    return f.code == code && f.cabinet == cab.code && f.parent == parent;
  });
  if (it == folders_.end()) return "ERROR:FOLDER_notfound";
  const std::string tree = TreeOf(code);
  if (tree.empty()) return "ERROR:FOLDER_notfound";  // never the whole cabinet
  const std::string rel = DirectoryOf(cab.code, tree);
  // The folder and everything below it, level by level down to the depth limit.
  std::set<std::string> gone = {code}, level = {code};
  for (size_t depth = 1; depth < kMaxDepth && !level.empty(); ++depth) {
    std::set<std::string> below;
    for (const Folder& f : folders_) {
      if (f.cabinet == cab.code && level.count(f.parent) && gone.insert(f.code).second) {
        below.insert(f.code);
      }
    }
    level = std::move(below);
  }
  // The files go first: a folder stays registered (and its directory and code stay its own)
  // until nothing of it is left, so a delete that cannot remove them answers a failure and
  // can be tried again. remove_all does not follow symbolic links below the folder; the chain
  // check keeps the folder itself inside the root.
  if (!RemoveFolderDirectory(settings_.cabinetRoot, rel)) return "ERROR:FOLDER_directory";
  std::vector<Folder> kept;
  for (const Folder& f : folders_) {
    if (!gone.count(f.code)) kept.push_back(f);
  }
  std::vector<Folder> before = folders_;
  folders_ = kept;
  std::string err;
  if (!Save(err)) {
    // The folders stay registered: their directories are made again, empty, so that they
    // are still folders one can open, and a second delete removes them.
    folders_ = before;
    for (const std::string& c : gone) {
      std::error_code ec;
      fs::create_directories(settings_.cabinetRoot + "/" + DirectoryOf(cab.code, TreeOf(c)), ec);
    }
    return "ERROR:FOLDER_save";
  }
  return "OK";
}

namespace {
std::mutex faultHookMutex;
std::function<RequestFault(const std::string&)> faultHook;
}  // namespace

void SetRequestFaultHook(std::function<RequestFault(const std::string& reqNo)> hook) {
  std::lock_guard<std::mutex> lock(faultHookMutex);
  faultHook = std::move(hook);
}

void WebClass1::WebClass_Start() {
  const std::string user = Session("PUB_USR_ID");
  if (user.empty()) {
    Response.Write("ERROR:SESSIONCHECK");
    return;
  }
  std::function<RequestFault(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(faultHookMutex);
    hook = faultHook;
  }
  const RequestFault fault = hook ? hook(Request.QueryString("ReqNo")) : RequestFault::kNone;
  if (fault == RequestFault::kFail) {
    Response.SetStatus(500);
    return;
  }
  const std::string reply = store_.Handle(user, Request);
  if (fault == RequestFault::kLost) {
    Response.SetStatus(500);
    return;
  }
  Response.Write(reply);
}

bool RegisterIfConfigured(pageengine::Engine& engine, const std::string& documentRoot,
                          std::string& errText) {
  errText.clear();
  std::string page = kCabinetPagePath;
  const std::string pageFolder = documentRoot + page.substr(0, page.rfind('/'));
  struct stat st {};
  if (::stat((pageFolder + "/" + kSettingsName).c_str(), &st) != 0) return false;
  Settings settings;
  if (!LoadSettings(pageFolder, settings, errText)) return false;
  auto store = std::make_shared<Store>(settings);
  // A refused data file still adds the page, which then answers every request with an error.
  store->Load(errText);
  engine.AddPage(kCabinetPagePath, [store](pageengine::PageContext& ctx) {
    return std::make_unique<WebClass1>(ctx, *store);
  });
  return true;
}

}  // namespace cabinet
