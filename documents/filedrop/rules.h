// The folder tool's rules that need no window: the start-up's reading of its own address and of
// the service-information reply, the cabinet service's paging, the list formats, the server
// paths of cabinets and folders, the internet error messages, and the layout arithmetic of the
// two panes and the splitter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/inet/ftp.h"

namespace filedrop {

// dir and name with one "/" between them.
inline std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}
// The last n characters (bytes) of s, or all of it.
inline std::string Last(const std::string& s, size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}
// The host part of a server text ("host" of "host:port"): the FTP server's address.
inline std::string HostPart(const std::string& serverText) {
  return serverText.substr(0, serverText.find(':'));
}

// ---------------------------------------------------------------------------------------------
// Start-up

struct Location {
  std::string firstServer;  // host[:port] of the page address
  std::string requestASP;   // path of the cabinet service page
};
// From the page address (location URL and name, both the full address): false when the name
// holds no "://" (the document cannot start).
bool ParseLocation(const std::string& locationURL, const std::string& locationName,
                   Location& out);

struct ServiceInfo {
  std::string hostName;  // SV_ADDRESS
  std::string rootDir;   // SV_FOLDER
  uint32_t mainColor = 0, serverColor = 0, localColor = 0;  // 0x00BBGGRR
};
// The reply to request 01: false when it holds "ERROR:", has fewer than five values, an empty
// address or folder, or a colour that is no hexadecimal number.
bool ParseServiceInfo(const std::string& reply, ServiceInfo& out);
// A colour value (lowest byte red) as 0xRRGGBB for the widgets.
uint32_t BgrToRgb(uint32_t bgr);

// ---------------------------------------------------------------------------------------------
// Cabinet service

// One request of the service: query in, reply out (the request transport in the document).
using ServiceCall = std::function<std::string(const std::string& query)>;

// Count request, then page requests of 20 from S_pos 1 until S_pos passes the count (the page
// beyond the count is requested too); rows of `width` values in reply order. Answers "" or the
// failing reply (a reply holding "ERROR:").
std::string PagedRows(const ServiceCall& call, const std::string& countQuery,
                      const std::string& pageQuery, size_t width,
                      std::vector<std::vector<std::string>>& rows);

// Server paths. serverDir is rootDir; rootDir "/" "cabinet" + code; then "/" and folder codes.
// The cabinet path: "cabinet" and the four code characters of serverDir (searched after its
// first character), "" when there is none.
std::string CabinetPathOf(const std::string& serverDir);
// The open folder's code: the last "/" component below the cabinet path ("" at the cabinet's
// top or at the cabinet list).
std::string OpenFolderOf(const std::string& serverDir);
// The folder tree below the cabinet ("" at the top): codes joined by "/".
std::string FolderTreeOf(const std::string& serverDir);

// The parent part of a folder tree: without its last "/" and code, "/" turned into ","; "" for
// a tree of one code or none.
std::string ParentPart(const std::string& tree);
// Request 10 queries, the parameters in the service's order. `encodedName` is already encoded.
std::string CreateFolderQuery(const std::string& cab, const std::string& tree,
                              const std::string& encodedName);
std::string RenameFolderQuery(const std::string& cab, const std::string& tree,
                              const std::string& code, const std::string& encodedName,
                              const std::string& ymd, const std::string& hms);
std::string DeleteFolderQuery(const std::string& cab, const std::string& tree,
                              const std::string& code);
// "%" as "%25", then "#" as "%23": a file name as it goes into the browser's address.
std::string EscapeForAddress(const std::string& name);

// ---------------------------------------------------------------------------------------------
// List formats

// Kilobytes, a remainder counting as one more ("0", "1", ..., "1,024"): the number part.
std::string KbNumber(int64_t bytes);
// Pads size texts to width + 3 characters, right-aligned; an empty text becomes width spaces.
std::string PadSize(const std::string& sizeText, size_t width);
// "YYYY/MM/DD HH:MM".
std::string FormatDate(int year, int month, int day, int hour, int minute);
// The type name column for a file name: EXE, LNK and ICO by their fixed names, else the
// registered type name, else the upper-case extension and " ファイル".
std::string TypeNameFor(const std::string& fileName,
                        const std::function<std::string(const std::string&)>& registered);
// The upper-case extension of a file name ("" when it has none).
std::string UpperExtension(const std::string& fileName);

// The size line of the properties dialog: "1 KB (1,023 バイト)", "4.77 MB (5,000,000 バイト)".
std::string PropertySizeText(int64_t bytes);
// Digit grouping with "," ("1,234,567").
std::string Grouped(int64_t n);

// ---------------------------------------------------------------------------------------------
// Internet error messages

// The sentence for an error number; 12003 gives the server's reply (up to its first NUL).
std::string InetErrorText(int32_t number, const std::string& serverResponse);

// ---------------------------------------------------------------------------------------------
// Layout (pixels)

struct PaneGeometry {
  double listView1Width = 0;
  double listView2Left = 0, listView2Width = 0;
  double imageCombo1Width = 0;
  double hostUpLeft = 0;
  double imageCombo2Left = 0, imageCombo2Width = 0;
  double localUpLeft = 0;
};
struct PaneConstants {
  double width = 0;               // W, the document's inner width
  double splitterWidth = 2;
  double imageCombo1Left = 2;
  double upButtonWidth = 39;
};
// The pane layout from the splitter's left x. floor: 10 for the toggle, 0 for a drop;
// hiddenResize uses min(W - 4, x - 4) for the server list without a floor.
PaneGeometry PaneLayout(double x, const PaneConstants& c, double floor, bool hiddenResize = false);

// The splitter positions of one toggle (show when `show`), from the current state.
// Show: from W - 4 down to round(min(W - 4, splitPos)) in steps of 20.
// Hide: splitPos := round(splitterLeft); from there up to W - 4 in steps of 20, then W - 4
// itself when the steps stopped short of it.
std::vector<double> ToggleSteps(bool show, double width, double splitterLeft, long& splitPos);
// Round half to even, as the document's whole-number conversions do.
long RoundEven(double v);

struct SplitterDrop {
  double splitterLeft = 0;
  bool localVisible = true;
  long splitPos = 0;
};
SplitterDrop DropSplitterAt(double splitterLeft, double x, double width);

}  // namespace filedrop
