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
    if (c.empty() || c.size() > 8 || c.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    colours[i] = static_cast<uint32_t>(std::stoul(c, nullptr, 16)) & 0xFFFFFF;
  }
  out.hostName = v[0];
  out.rootDir = v[1];
  out.mainColor = colours[0];
  out.serverColor = colours[1];
  out.localColor = colours[2];
  return true;
}

uint32_t BgrToRgb(uint32_t bgr) {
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
    if (end && *end == '\0' && v >= -32768 && v <= 32767) count = v;
  }
  if (count <= 0) return "";
  // Bounded like an FTP listing: a page gives at most the rows it was asked for, and the rows
  // of all pages hold at most kListingBytes of text, so no service can make a listing grow
  // without end; past that the listing fails as cancelled.
  constexpr size_t kPageRows = 20;
  constexpr size_t kListingBytes = 64u * 1024 * 1024;
  size_t bytes = 0;
  for (long s = 1;; s += kPageRows) {
    const std::string reply =
        call(pageQuery + "&S_pos=" + std::to_string(s) + "&B_pos=" + std::to_string(kPageRows));
    if (docs::IsErrorReply(reply)) return reply;
    docs::TokenReader tokens(reply);
    std::string token;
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
  return serverDir.substr(p + 12);
}

std::string OpenFolderOf(const std::string& serverDir) {
  const std::string tree = FolderTreeOf(serverDir);
  size_t slash = tree.rfind('/');
  return slash == std::string::npos ? tree : tree.substr(slash + 1);
}

std::string ParentPart(const std::string& tree) {
  if (tree.size() <= 10) return "";
  std::string p = tree.substr(0, tree.size() - 10);
  std::replace(p.begin(), p.end(), '/', ',');
  return p;
}

static std::string Last9(const std::string& tree) {
  return tree.size() > 9 ? tree.substr(tree.size() - 9) : tree;
}

std::string CreateFolderQuery(const std::string& cab, const std::string& tree,
                              const std::string& encodedName) {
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
  return "ReqNo=10&Kbn=2&sel_cab_cd=" + cab + "&sel_fol_cd=" + code + "&sel_fol_tree=" +
         (tree.empty() ? code : tree + "/" + code) + "&open_cab_cd=" + cab +
         "&open_fol_cd=" + ParentPart(tree) + "&cre_fol_cd=" + code + "&cre_fol_nm=" +
         encodedName + "&cre_cab_cd=" + cab + "&cre_joi_cd=" +
         (tree.empty() ? "999999999" : Last9(tree)) + "&cre_joi_tree=" + tree + "&reg_cab_cd=" +
         cab + "&upd_ymd=" + ymd + "&upd_hms=" + hms;
}

std::string DeleteFolderQuery(const std::string& cab, const std::string& tree,
                              const std::string& code) {
  return "ReqNo=10&Kbn=1&sel_cab_cd=" + cab + "&sel_fol_cd=" + code + "&sel_fol_tree=" +
         (tree.empty() ? code : tree) + "&open_cab_cd=" + cab + "&open_fol_cd=" +
         (tree.empty() ? code : ParentPart(tree)) + "&cre_fol_cd=" + code +
         "&cre_fol_nm=&cre_cab_cd=" + cab + "&cre_joi_cd=" +
         (tree.empty() ? "999999999" : Last9(tree)) + "&cre_joi_tree=" + tree + "&reg_cab_cd=" +
         cab;
}

std::string EscapeForAddress(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '%' ? "%25" : std::string(1, c);
  std::string out2;
  for (char c : out) out2 += c == '#' ? "%23" : std::string(1, c);
  return out2;
}

std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Whole kilobytes, a remainder counting as one more (without overflow near INT64_MAX).
static int64_t KbUp(int64_t bytes) {
  return bytes <= 0 ? 0 : bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
}

std::string KbNumber(int64_t bytes) { return Grouped(KbUp(bytes)); }

std::string PropertySizeText(int64_t bytes) {
  const int64_t k = KbUp(bytes);
  std::string head;
  if (k <= 1024) {
    head = Grouped(k) + " KB";
  } else {
    // One or two decimals: "1.0", "1.5", "4.77".
    const int64_t hundredths = static_cast<int64_t>(std::llround(static_cast<double>(k) * 100.0 / 1024.0));
    std::string frac = std::to_string(hundredths % 100);
    if (frac.size() == 1) frac = "0" + frac;
    if (frac[1] == '0') frac.pop_back();
    head = Grouped(hundredths / 100) + "." + frac + " MB";
  }
  return head + " (" + Grouped(bytes) + " バイト)";
}

std::string PadSize(const std::string& sizeText, size_t width) {
  std::string s = std::string(width, ' ') + sizeText;
  return s.size() > width + 3 ? s.substr(s.size() - (width + 3)) : s;
}

std::string FormatDate(int year, int month, int day, int hour, int minute) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d/%02d/%02d %02d:%02d", year, month, day, hour, minute);
  return buf;
}

std::string UpperExtension(const std::string& fileName) {
  size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? "" : text::ToUpperAscii(fileName.substr(dot + 1));
}

std::string TypeNameFor(const std::string& fileName,
                        const std::function<std::string(const std::string&)>& registered) {
  const std::string ext = UpperExtension(fileName);
  if (ext == "EXE") return "アプリケーション";
  if (ext == "LNK") return "ショートカット";
  if (ext == "ICO") return "アイコンファイル";
  std::string name = registered ? registered(ext) : "";
  return name.empty() ? ext + " ファイル" : name;
}

std::string InetErrorText(int32_t n, const std::string& serverResponse) {
  static const std::map<int32_t, const char*> kTable = {
      {0, "アイテムがありません。"},
      {18, "ファイルがありません。"},
      {12001, "これ以上ハンドルを作成できません。"},
      {12002, "タイムアウトです。"},
      {12004, "内部エラーです。"},
      {12005, "URLが無効です。"},
      {12006, "The URL scheme could not be recognized, or is not supported."},
      {12007, "サーバー名が認識出来ません。"},
      {12008, "要求されたプロトコルが見つかりません。"},
      {12009, "無効なオプションです。"},
      {12010, "オプションに指定されたデータが長すぎます。"},
      {12011, "The requested option cannot be set, only queried."},
      {12012, "The Win32 Internet function support is being shut down or unloaded."},
      {12013, "ユーザー名が正しくありません。"},
      {12014, "パスワードが違います。"},
      {12015, "FTPサーバーへのログオンに失敗しました。"},
      {12016, "無効な操作です。"},
      {12017, "操作は取り消されました。"},
      {12018, "ハンドルの形式が無効です。"},
      {12019, "ハンドルのSTATEが無効です。"},
      {12020, "プロキシ経由で接続できません。"},
      {12021, "A required registry value could not be located."},
      {12022, "レジストリのパラメーターが無効です。"},
      {12023, "ネットワークに直接接続できません。"},
      {12024, "An asynchronous request could not be made because a zero context value was supplied."},
      {12025, "コールバックできません。"},
      {12026, "The required operation could not be completed because one or more requests are pending."},
      {12027, "無効な要求です。"},
      {12028, "アイテムが見つかりません。"},
      {12029, "サーバーに接続できません。"},
      {12030, "サーバーとの接続が終了しました。"},
      {12031, "サーバーとの接続がリセットされました。"},
      {12032, "再試行する必要があります。"},
      {12033, "無効なプロキシ要求です。"},
      {12034, "ユーザー入力待ちです。"},
      {12036, "既にネットワークに接続しています。"},
      {12041, "このコンテンツは包括的なセキュリティが掛けられていません。セキュリティの掛かっていないサーバーから見られる可能性があります。"},
      {12042, "セキュリティの掛かっていないサーバー上の複数行のテキストを変更しようとしています。"},
      {12043, "The application is posting data to a sever that is not secure."},
      {12044, "クライアント認証を要求されました。"},
      {12045, "The function is unfamiliar with the Certificate Authority that generated the server's certificate."},
      {12046, "クライアント認証がインストールされていません。"},
      {12047, "非同期スレッドとして起動できません。"},
      {12048, "The function could not handle the redirection, because the scheme changed (for example, HTTP to FTP)."},
      {12049, "パスワード要求ダイアログが出ています。"},
      {12053, "CD-ROMをセットしてください。"},
      {12110, "他のプロセスが実行中です。"},
      {12111, "FTPセッションが切断されました。"},
      {12158, "ファイルをキャッシュ出来ません。"},
      {12159, "TCP/IPプロトコルがインストールされていません。"},
      {12163, "ネットワークとの接続が失われました。"},
      {12164, "サーバーが見つかりません。"},
      {12165, "The designated proxy server cannot be reached."},
      {12166, "プロキシを自動的に設定できません。"},
      {12167, "The automatic proxy configuration script could not be downloaded. The INTERNET_FLAG_MUST_CACHE_REQUEST flag was set."},
      {12171, "セキュリティチェックの為、失敗しました。"},
  };
  if (n == 12003) {
    // WinINet hands back at most 255 characters of the reply.
    std::string r = serverResponse.substr(0, serverResponse.find('\0'));
    return r.size() > 255 ? r.substr(0, 255) : r;
  }
  auto it = kTable.find(n);
  if (it != kTable.end()) return it->second;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<uint32_t>(n));
  return std::string("その他のエラー(&H") + buf + ")";
}

PaneGeometry PaneLayout(double x, const PaneConstants& c, double floor, bool hiddenResize) {
  PaneGeometry g;
  const double W = c.width;
  g.listView1Width = hiddenResize ? std::min(W - 4, x - 4) : std::max(x - 4, floor);
  g.listView2Left = std::max(x + c.splitterWidth + 2, 0.0);
  g.listView2Width = std::max(W - (x + c.splitterWidth + 5), 10.0);
  g.imageCombo1Width = std::max(g.listView1Width - c.upButtonWidth - 5, 0.0);
  double s = c.imageCombo1Left + g.imageCombo1Width + 3;
  g.hostUpLeft = s > W ? W : s;
  g.imageCombo2Left = g.listView2Left;
  g.imageCombo2Width = std::max(g.listView2Width - c.upButtonWidth - 5, 0.0);
  s = g.imageCombo2Left + g.imageCombo2Width + 3;
  g.localUpLeft = s > W ? W : s;
  return g;
}

long RoundEven(double v) { return static_cast<long>(std::nearbyint(v)); }

std::vector<double> ToggleSteps(bool show, double width, double splitterLeft, long& splitPos) {
  std::vector<double> steps;
  const long right = RoundEven(width - 4);
  if (show) {
    const long target = RoundEven(std::min(width - 4, static_cast<double>(splitPos)));
    for (long i = right; i >= target; i -= 20) steps.push_back(static_cast<double>(i));
  } else {
    splitPos = RoundEven(splitterLeft);
    double last = splitterLeft;
    for (long i = splitPos; i <= right; i += 20) {
      steps.push_back(static_cast<double>(i));
      last = static_cast<double>(i);
    }
    if (width - 4 > last) steps.push_back(width - 4);
  }
  return steps;
}

SplitterDrop DropSplitterAt(double splitterLeft, double x, double width) {
  SplitterDrop d;
  const double p = splitterLeft + x;
  if (!(width - 4 > p)) {
    d.splitterLeft = width - 4;
    d.localVisible = false;
    d.splitPos = RoundEven(width / 2);
  } else if (!(p > 0)) {
    d.splitterLeft = 0;
    d.splitPos = 0;
  } else {
    d.splitterLeft = p;
    d.splitPos = RoundEven(p);
  }
  return d;
}

}  // namespace filedrop
