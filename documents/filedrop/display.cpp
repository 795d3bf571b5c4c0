/*
 * Turns raw numbers and names into the strings and pixel positions a two-pane file window shows,
 * without touching a widget. The size texts share one path: bytes are rounded up to whole
 * kilobytes, scaled to megabytes if large, then digit-grouped. For the panes, a splitter position
 * goes into PaneLayout, which derives both lists, their combo boxes and their buttons from it;
 * ToggleSteps and DropSplitterAt produce such positions. Nothing is remembered between calls: the
 * one value carried from a hide to the next show is splitPos, which the caller holds and passes by
 * reference.
 */
#include "documents/filedrop/display.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "platform/text/text.h"

namespace filedrop {

std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in 1234567 that is
    // before index 1 (six left) and index 4 (three left). The i > 0 test keeps "123" from starting
    // with a comma.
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
  // Exactly 1024 KB still reads "1,024 KB"; megabytes start at 1025 KB, shown as "1.0 MB".
  if (k <= 1024) {
    head = Grouped(k) + " KB";
  } else {
    // One or two decimals: "1.0", "1.5", "4.77".
    const int64_t hundredths = static_cast<int64_t>(std::llround(static_cast<double>(k) * 100.0 / 1024.0));
    // Worked from the rounded-up kilobytes: 5,000,000 bytes are 4883 KB, so 476.86 rounds to 477
    // hundredths and gives "4.77".
    std::string frac = std::to_string(hundredths % 100);
    // Without the added zero, 105 hundredths would read "1.5" instead of "1.05". It must also come
    // before the next line, which reads the second digit.
    if (frac.size() == 1) frac = "0" + frac;
    if (frac[1] == '0') frac.pop_back();
    head = Grouped(hundredths / 100) + "." + frac + " MB";
  }
  return head + " (" + Grouped(bytes) + " バイト)";
}

std::string PadSize(const std::string& sizeText, size_t width) {
  std::string s = std::string(width, ' ') + sizeText;
  // Keeps the last width + 3 bytes: width 5 and "1,024" give three blanks and the text. A text
  // under three bytes comes out shorter, so "1" gives six bytes.
  return s.size() > width + 3 ? s.substr(s.size() - (width + 3)) : s;
}

std::string FormatDate(int year, int month, int day, int hour, int minute) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d/%02d/%02d %02d:%02d", year, month, day, hour, minute);
  return buf;
}

std::string UpperExtension(const std::string& fileName) {
  size_t dot = fileName.rfind('.');
  // The last dot counts, so "a.tar.gz" gives "GZ" and ".profile" gives "PROFILE"; a name ending in
  // a dot gives "", as one without a dot does.
  return dot == std::string::npos ? "" : text::ToUpperAscii(fileName.substr(dot + 1));
}

std::string TypeNameFor(const std::string& fileName,
                        const std::function<std::string(const std::string&)>& registered) {
  const std::string ext = UpperExtension(fileName);
  if (ext == "EXE") return "アプリケーション";
  if (ext == "LNK") return "ショートカット";
  if (ext == "ICO") return "アイコンファイル";
  // The lookup gets the upper-case extension without its dot, possibly empty. An unset function
  // and an empty answer both lead to the generic name.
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
  // The cast prints a negative number as its 32-bit pattern, -1 as FFFFFFFF; 12152, which the
  // table lacks, gives "&H2F78".
  std::snprintf(buf, sizeof buf, "%X", static_cast<uint32_t>(n));
  return std::string("その他のエラー(&H") + buf + ")";
}

// The lists come first because the combo widths derive from them, and the button positions from
// the combos. With W = 400, x = 200, floor 0 and the default constants, the lists are 196 and 193
// wide, the second starting at 204, and the buttons sit at 157 and 356.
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
  // Stops the button at the right edge: with W = 400 and x = 396 the second list starts at 400,
  // its combo has width 0, and 403 becomes 400.
  g.localUpLeft = s > W ? W : s;
  return g;
}

// Ties go to the even number, 2.5 to 2 and 3.5 to 4, under the default floating-point rounding
// mode, which nearbyint follows.
long RoundEven(double v) { return static_cast<long>(std::nearbyint(v)); }

std::vector<double> ToggleSteps(bool show, double width, double splitterLeft, long& splitPos) {
  std::vector<double> steps;
  const long right = RoundEven(width - 4);
  if (show) {
    const long target = RoundEven(std::min(width - 4, static_cast<double>(splitPos)));
    // The target is a bound, not a step of its own: width 400 and splitPos 340 give 396, 376, 356.
    for (long i = right; i >= target; i -= 20) steps.push_back(static_cast<double>(i));
  } else {
    // Saved before the steps are made, so that a later show can return to where the splitter
    // stood.
    splitPos = RoundEven(splitterLeft);
    double last = splitterLeft;
    for (long i = splitPos; i <= right; i += 20) {
      steps.push_back(static_cast<double>(i));
      last = static_cast<double>(i);
    }
    // From 340 with width 400 the loop gives 340, 360, 380, and this adds 396; a loop that ended
    // on 396 gets no second one.
    if (width - 4 > last) steps.push_back(width - 4);
  }
  return steps;
}

SplitterDrop DropSplitterAt(double splitterLeft, double x, double width) {
  SplitterDrop d;
  const double p = splitterLeft + x;
  // x is an offset from the splitter's old left. A drop at or past width - 4 hides the local pane
  // and stores half the width, so a show from that splitPos opens to about the middle.
  if (!(width - 4 > p)) {
    d.splitterLeft = width - 4;
    d.localVisible = false;
    d.splitPos = RoundEven(width / 2);
  } else if (!(p > 0)) {
    // At the left end the local pane stays visible, by the struct's default.
    d.splitterLeft = 0;
    d.splitPos = 0;
  } else {
    d.splitterLeft = p;
    d.splitPos = RoundEven(p);
  }
  return d;
}

}  // namespace filedrop
