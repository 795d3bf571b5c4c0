/*
 * Turns addresses, replies and server paths into values, and values into queries, without a window
 * or a connection of its own. The start-up functions read the page address and the service's first
 * reply. The paging function fetches rows through a call it is handed, so the transport stays with
 * the caller. The path functions cut a server directory into cabinet, folder tree and open folder,
 * and the query builders join such pieces again. They count on fixed widths: four characters for a
 * cabinet code, nine for a folder code.
 */
#include "documents/filedrop/rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "documents/common/transport.h"
#include "platform/text/text.h"

namespace filedrop {

bool ParseLocation(const std::string& locationURL, const std::string& locationName,
                   Location& out) {
  // First server: behind the first ":" and its "//", up to the next "/".
  std::string server = locationURL;
  size_t colon = locationURL.find(':');
  if (colon != std::string::npos) {
    server = locationURL.substr(std::min(colon + 3, locationURL.size()));
    size_t slash = server.find('/');
    if (slash != std::string::npos) server.erase(slash);
  }
  size_t scheme = locationName.find("://");
  if (scheme == std::string::npos) return false;
  size_t slash = locationName.find('/', scheme + 3);
  std::string path = slash == std::string::npos ? "" : locationName.substr(slash);
  // Up to and including the last "asp/" (exact case).
  size_t asp = path.rfind("asp/");
  std::string head = asp == std::string::npos ? "" : path.substr(0, asp + 4);
  out.firstServer = server;
  out.requestASP = head + "folder2/VB/DROPSRV/WebClass1.ASP";
  return true;
}

bool ParseServiceInfo(const std::string& reply, ServiceInfo& out) {
  if (docs::IsErrorReply(reply)) return false;
  docs::TokenReader tokens(reply);
  std::string token;
  std::vector<std::string> v;
  while (v.size() < 5 && tokens.Next(token)) v.push_back(token);
  if (v.size() < 5 || v[0].empty() || v[1].empty()) return false;
  uint32_t colours[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& c = v[2 + i];
    // Checked before stoul, which would also accept a sign, leading blanks or "0x" and would throw
    // where no digit is found; at most eight digits keep the value within 32 bits.
    if (c.empty() || c.size() > 8 || c.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    colours[i] = static_cast<uint32_t>(std::stoul(c, nullptr, 16)) & 0xFFFFFF;
  }
  // Nothing is written to out until all five values have passed, so a refused reply leaves it as
  // it was.
  out.hostName = v[0];
  out.rootDir = v[1];
  out.mainColor = colours[0];
  out.serverColor = colours[1];
  out.localColor = colours[2];
  return true;
}

uint32_t BgrToRgb(uint32_t bgr) {
  // 0x112233 becomes 0x332211: the outer bytes change places, the middle one stays.
  return ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
}

std::string PagedRows(const ServiceCall& call, const std::string& countQuery,
                      const std::string& pageQuery, size_t width,
                      std::vector<std::vector<std::string>>& rows) {
  const std::string countReply = call(countQuery);
  if (docs::IsErrorReply(countReply)) return countReply;
  long count = 0;
  if (!countReply.empty()) {
    // The count is a 16-bit whole number; anything else is no count (no rows).
    char* end = nullptr;
    long v = std::strtol(countReply.c_str(), &end, 10);
    // "12" counts; "12x" stops short of the end and "40000" is out of range, so both leave the
    // count at 0.
    if (end && *end == '\0' && v >= -32768 && v <= 32767) count = v;
  }
  if (count <= 0) return "";
  // Bounded like an FTP listing: a page gives at most the rows it was asked for, and the rows
  // of all pages hold at most kListingBytes of text, so no service can make a listing grow
  // without end; past that the listing fails as cancelled.
  constexpr size_t kPageRows = 20;
  constexpr size_t kListingBytes = 64u * 1024 * 1024;
  size_t bytes = 0;
  // The end test stands after the request, so a count of 20 asks from 1 and 21, and a count of 45
  // from 1, 21, 41 and 61. Rows of earlier pages stay in `rows` when a later page fails, so the
  // returned text must be looked at first.
  for (long s = 1;; s += kPageRows) {
    const std::string reply =
        call(pageQuery + "&S_pos=" + std::to_string(s) + "&B_pos=" + std::to_string(kPageRows));
    if (docs::IsErrorReply(reply)) return reply;
    docs::TokenReader tokens(reply);
    std::string token;
    // Begun anew for each page: values that do not fill a row are dropped and cannot shift the
    // columns of the next page.
    std::vector<std::string> row;
    for (size_t taken = 0; taken < kPageRows && tokens.Next(token);) {
      bytes += token.size();
      if (bytes > kListingBytes) {
        rows.clear();
        return "ERROR:-12017";
      }
      row.push_back(token);
      if (row.size() == width) {
        rows.push_back(row);
        row.clear();
        ++taken;
      }
    }
    if (s > count) break;
  }
  return "";
}

bool FolderCodeOf(const std::string& reply, std::string& code) {
  if (docs::IsErrorReply(reply) || !inet::IsPlainName(reply)) return false;
  code = reply;
  return true;
}

// Where "cabinet" starts in a server directory (searched after its first character).
static size_t CabinetAt(const std::string& serverDir) {
  return serverDir.size() > 1 ? serverDir.find("cabinet", 1) : std::string::npos;
}

std::string CabinetPathOf(const std::string& serverDir) {
  size_t p = CabinetAt(serverDir);
  return p == std::string::npos ? "" : serverDir.substr(p, 11);
}

std::string FolderTreeOf(const std::string& serverDir) {
  size_t p = CabinetAt(serverDir);
  // "cabinet", the four code characters and "/".
  if (p == std::string::npos || serverDir.size() <= p + 12) return "";
  // In "/share/cabinet0001/100100001" p is 7, so the tree starts at 19 and is "100100001".
  return serverDir.substr(p + 12);
}

std::string OpenFolderOf(const std::string& serverDir) {
  const std::string tree = FolderTreeOf(serverDir);
  size_t slash = tree.rfind('/');
  return slash == std::string::npos ? tree : tree.substr(slash + 1);
}

std::string ParentPart(const std::string& tree) {
  if (tree.size() <= 10) return "";
  // Ten characters are one "/" and a nine-character code: "100100001/100100002" gives "100100001".
  std::string p = tree.substr(0, tree.size() - 10);
  std::replace(p.begin(), p.end(), '/', ',');
  return p;
}

static std::string Last9(const std::string& tree) {
  return tree.size() > 9 ? tree.substr(tree.size() - 9) : tree;
}

std::string CreateFolderQuery(const std::string& cab, const std::string& tree,
                              const std::string& encodedName) {
  // At the cabinet's top this is empty, and cre_joi_cd carries "999999999" in its place.
  const std::string c = tree.empty() ? "" : Last9(tree);
  return "ReqNo=10&Kbn=3&sel_cab_cd=" + cab + "&sel_fol_cd=" + c + "&sel_fol_tree=" + tree +
         "&open_cab_cd=" + cab + "&open_fol_cd=" + ParentPart(tree) +
         "&cre_fol_cd=&cre_fol_nm=" + encodedName + "&cre_cab_cd=" + cab +
         "&cre_joi_cd=" + (tree.empty() ? "999999999" : c) + "&cre_joi_tree=" + tree +
         "&reg_cab_cd=" + cab;
}

std::string RenameFolderQuery(const std::string& cab, const std::string& tree,
                              const std::string& code, const std::string& encodedName,
                              const std::string& ymd, const std::string& hms) {
  // sel_fol_tree ends in the folder's own code here, while cre_joi_cd and cre_joi_tree name the
  // folder above it.
  return "ReqNo=10&Kbn=2&sel_cab_cd=" + cab + "&sel_fol_cd=" + code + "&sel_fol_tree=" +
         (tree.empty() ? code : tree + "/" + code) + "&open_cab_cd=" + cab +
         "&open_fol_cd=" + ParentPart(tree) + "&cre_fol_cd=" + code + "&cre_fol_nm=" +
         encodedName + "&cre_cab_cd=" + cab + "&cre_joi_cd=" +
         (tree.empty() ? "999999999" : Last9(tree)) + "&cre_joi_tree=" + tree + "&reg_cab_cd=" +
         cab + "&upd_ymd=" + ymd + "&upd_hms=" + hms;
}

std::string DeleteFolderQuery(const std::string& cab, const std::string& tree,
                              const std::string& code) {
  // Below the top, sel_fol_tree is the tree without the folder's own code, unlike in a rename; at
  // the top the code itself stands in both sel_fol_tree and open_fol_cd.
  return "ReqNo=10&Kbn=1&sel_cab_cd=" + cab + "&sel_fol_cd=" + code + "&sel_fol_tree=" +
         (tree.empty() ? code : tree) + "&open_cab_cd=" + cab + "&open_fol_cd=" +
         (tree.empty() ? code : ParentPart(tree)) + "&cre_fol_cd=" + code +
         "&cre_fol_nm=&cre_cab_cd=" + cab + "&cre_joi_cd=" +
         (tree.empty() ? "999999999" : Last9(tree)) + "&cre_joi_tree=" + tree + "&reg_cab_cd=" +
         cab;
}

std::string EscapeForAddress(const std::string& name) {
  std::string out;
  // Percent signs go first; the other way round, the "%" of a fresh "%23" would be escaped again.
  // "a#1%" becomes "a%231%25".
  for (char c : name) out += c == '%' ? "%25" : std::string(1, c);
  std::string out2;
  for (char c : out) out2 += c == '#' ? "%23" : std::string(1, c);
  return out2;
}

}  // namespace filedrop
