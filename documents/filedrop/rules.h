// The folder tool's rules that need no window and hold no text for the user: the start-up's
// reading of its own address and of the service-information reply, the cabinet service's
// paging and requests, and the server paths of cabinets and folders. What the window shows
// (list formats, messages, pane layout) is in display.h.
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

// A folder code from the service (a creation's reply, the first value of a folder row): false
// when it may not become part of a server path, since it is empty, an error reply, or no plain
// name ("..", a "/", a control character: see inet::IsPlainName). Every code the tool takes
// from the service passes here before any path is made of it.
[[nodiscard]] bool FolderCodeOf(const std::string& reply, std::string& code);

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

}  // namespace filedrop
