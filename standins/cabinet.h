// Stand-in for the folder tool's cabinet service page: the shared cabinets, their folder trees
// and each user's right per cabinet, answered in the request/reply form the folder-transfer
// document speaks, and kept in step with the folders' directories under one cabinet root that
// an FTP server serves.
//
// The host program serves it at kCabinetPagePath when the page's folder under the document
// root holds "CABINET.ini"; it then shares the login stand-in's sessions. Every request needs a
// logged-in session (Session("PUB_USR_ID")).
//
// CABINET.ini (key=value, "#" comments, keys without regard to case):
//   SV_ADDRESS             server the document uses from then on for HTTP and FTP (host[:port])
//   SV_FOLDER              FTP path of the cabinet root (the cabinet-list level)
//   CABINET_ROOT           the same folder on this machine (relative to the page's folder or
//                          absolute); cabinets are its directories "cabinet" + code
//   DATA_FILE              the cabinets' data (default "cabinet.dat" beside CABINET.ini)
//   MAINFORM_BACK_COLOR, SERVER_LISTVIEW_COLOR, LOCAL_LISTVIEW_COLOR
//                          colours in blue-green-red hexadecimal digits (default FFFFFF)
//
// The data file is UTF-8 text, one record a line, fields separated by tabs:
//   CABINET <code> <name> <http base path>    a cabinet (code: 4 letters or digits)
//   RIGHT <code> <user id or *> <Z|W|R>       a user's right on a cabinet ("*": everyone else)
//   FOLDER <code> <cabinet> <parent code or 999999999> <name> <YYYYMMDD> <HHMMSS>
//                                             a folder (code: its cabinet's code and five
//                                             letters or digits)
//   NEXT <cabinet> <number>                   the number of the cabinet's next new folder code
// The service rewrites it whole (temporary file and rename) after every change. A file that
// breaks the rules is refused as a whole: a record out of shape, a repeated cabinet or folder
// code, a folder code that does not begin with its cabinet's code, a cabinet name or path or
// a folder name holding "," or a control character (they travel unescaped in the replies), a
// parent that is no folder of the same cabinet, or a parent chain that loops or is deeper
// than the depth limit (20 levels). A new folder's code is its cabinet's code and its next
// number (NEXT, or the number after the highest one of the cabinet's codes when that is
// higher): a deleted folder's code is never handed out again, and a code whose directory is
// already there is passed over. A folder is unregistered only once its directory is gone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pageengine/pageengine.h"

namespace cabinet {

inline constexpr const char* kCabinetPagePath = "/asp/folder2/VB/DROPSRV/WebClass1.ASP";
inline constexpr const char* kSettingsName = "CABINET.ini";
inline constexpr const char* kNoParent = "999999999";

struct Settings {
  std::string svAddress;
  std::string svFolder;
  std::string cabinetRoot;  // absolute local path
  std::string dataFile;     // absolute local path
  std::string mainColor = "FFFFFF", serverColor = "FFFFFF", localColor = "FFFFFF";
};

// Reads CABINET.ini from pageFolder; false with errText when it is missing or incomplete.
bool LoadSettings(const std::string& pageFolder, Settings& out, std::string& errText);

struct Cabinet {
  std::string code;
  std::string name;
  std::string httpBase;
  std::map<std::string, std::string> rights;  // upper-cased user id or "*" -> right
};

struct Folder {
  std::string code;
  std::string cabinet;
  std::string parent;  // kNoParent at a cabinet's top
  std::string name;
  std::string ymd, hms;
};

// The service's data and the directories that go with it. Safe under concurrent requests:
// every request runs under one lock, and the data file is replaced whole.
class Store {
 public:
  explicit Store(Settings settings);
  // Reads the data file. False with errText when it is refused; the store is then empty and
  // answers "ERROR:DATAFILE" to every request.
  bool Load(std::string& errText);
  const Settings& settings() const { return settings_; }

  // One request, as the page receives it: the caller's user id and the query parameters.
  // Answers the reply text.
  std::string Handle(const std::string& userId, const pageengine::RequestObject& request);

  // For tests and tools: the stored folders and cabinets.
  std::vector<Folder> Folders() const;
  std::vector<Cabinet> Cabinets() const;

 private:
  std::string RightOf(const Cabinet& cab, const std::string& userId) const;
  bool LoadLocked(std::string& errText);
  const Cabinet* FindCabinet(const std::string& code) const;
  const Folder* FindFolder(const std::string& cab, const std::string& code) const;
  const Folder* FindCode(const std::string& code) const;  // of any cabinet
  std::vector<const Folder*> Children(const std::string& cab, const std::string& parent) const;
  // The tree of a folder (codes from the top joined by "/"); "" when unknown, or when its
  // parents do not reach the top within the depth limit.
  std::string TreeOf(const std::string& code) const;
  std::string DirectoryOf(const std::string& cab, const std::string& tree) const;
  bool Save(std::string& errText);

  std::string ListRows(const std::string& userId, const pageengine::RequestObject& r,
                       bool folders, std::vector<std::string>& rows) const;
  std::string Info();
  std::string Count(const std::string& userId, const pageengine::RequestObject& r, bool folders);
  std::string Page(const std::string& userId, const pageengine::RequestObject& r, bool folders);
  std::string FolderInfo(const std::string& userId, const pageengine::RequestObject& r);
  std::string Change(const std::string& userId, const pageengine::RequestObject& r);
  std::string Create(const Cabinet& cab, const std::string& parent, const std::string& name);
  std::string Rename(const Cabinet& cab, const std::string& code, const std::string& parent,
                     const std::string& name, const std::string& ymd, const std::string& hms);
  std::string Delete(const Cabinet& cab, const std::string& code, const std::string& parent);
  // The folder a query names as parent ("" or kNoParent: the cabinet's top) and whose tree the
  // query sends along; false when they do not match the stored tree.
  bool ParentMatches(const std::string& cab, const std::string& parent,
                     const std::string& tree) const;

  Settings settings_;
  mutable std::mutex mutex_;
  std::vector<Cabinet> cabinets_;
  std::vector<Folder> folders_;  // kept in creation order
  std::map<std::string, int> nextSeq_;  // per cabinet
  bool refused_ = false;                // the data file was refused
};

// The web class of the page.
class WebClass1 : public pageengine::WebClass {
 public:
  WebClass1(pageengine::PageContext& ctx, Store& store) : WebClass(ctx), store_(store) {}
  void WebClass_Start() override;

 private:
  Store& store_;
};

// For tests that fail the service's requests in turn: when set, called with each request's
// number ("ReqNo") before it is handled, in this process. kFail: answered HTTP 500 and not
// carried out; kLost: carried out, then answered HTTP 500 with no reply text (a service that
// stopped before its answer left).
enum class RequestFault { kNone, kFail, kLost };
void SetRequestFaultHook(std::function<RequestFault(const std::string& reqNo)> hook);

// Adds the page to the engine when documentRoot holds its settings. Answers true when the page
// was added, with errText when its data file was refused (the page then answers
// "ERROR:DATAFILE"); false with an empty errText when there are no settings, with errText when
// the settings cannot be used.
bool RegisterIfConfigured(pageengine::Engine& engine, const std::string& documentRoot,
                          std::string& errText);

}  // namespace cabinet
