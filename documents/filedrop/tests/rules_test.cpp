#include "documents/filedrop/display.h"
#include "documents/filedrop/rules.h"

#include <gtest/gtest.h>

#include <map>

using namespace filedrop;

TEST(Startup, LocationGivesTheFirstServerAndTheServicePage) {
  struct Case {
    std::string address;
    bool ok;
    std::string server, asp;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/asp/folder2/filedrop.vbd", true, "127.0.0.1:8080",
       "/asp/folder2/VB/DROPSRV/WebClass1.ASP"},
      {"http://gw.example.jp/x/asp/y/asp/folder2/filedrop.vbd", true, "gw.example.jp",
       "/x/asp/y/asp/folder2/VB/DROPSRV/WebClass1.ASP"},
      // The search is case-sensitive: capitals do not count.
      {"http://h/asp/ASP/folder2/f.vbd", true, "h", "/asp/folder2/VB/DROPSRV/WebClass1.ASP"},
      {"http://h/ASP/f.vbd", true, "h", "folder2/VB/DROPSRV/WebClass1.ASP"},
      {"h/asp/f.vbd", false, "", ""},
  };
  for (const Case& c : cases) {
    Location loc;
    ASSERT_EQ(ParseLocation(c.address, c.address, loc), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(loc.firstServer, c.server) << c.address;
    EXPECT_EQ(loc.requestASP, c.asp) << c.address;
  }
}

TEST(Startup, ServiceInfoNeedsFiveValuesAndHexColours) {
  ServiceInfo info;
  ASSERT_TRUE(ParseServiceInfo("gw:8080,/share,FFFFFF,0000FF,FF0000", info));
  EXPECT_EQ(info.hostName, "gw:8080");
  EXPECT_EQ(info.rootDir, "/share");
  EXPECT_EQ(BgrToRgb(info.mainColor), 0xFFFFFFu);
  // The lowest byte is red: a token ending in FF is red, one starting with FF blue.
  EXPECT_EQ(BgrToRgb(info.serverColor), 0xFF0000u);
  EXPECT_EQ(BgrToRgb(info.localColor), 0x0000FFu);
  for (const char* bad : {"ERROR:SESSIONCHECK", "ERROR:-4", "gw,/share,FFFFFF,FFFFFF",
                          "gw,/share,FFFFFF,FFFFFF,XYZ", ",/share,1,2,3", "", "gw,,1,2,3"}) {
    EXPECT_FALSE(ParseServiceInfo(bad, info)) << bad;
  }
}

TEST(CabinetService, PagingAsksUntilThePageBeyondTheCount) {
  struct Case {
    std::string count;
    std::vector<std::string> starts;
  };
  const std::vector<Case> cases = {{"0", {}},        {"", {}},           {"-3", {}},
                                   {"1", {"1", "21"}}, {"20", {"1", "21"}}, {"21", {"1", "21", "41"}},
                                   {"45", {"1", "21", "41", "61"}},    {"abc", {}}};
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    auto call = [&](const std::string& q) -> std::string {
      if (q == "ReqNo=32") return c.count;
      asked.push_back(q.substr(q.find("S_pos=") + 6, q.find("&B_pos") - q.find("S_pos=") - 6));
      EXPECT_NE(q.find("&B_pos=20"), std::string::npos);
      return asked.size() == 1 ? "a,A,Z,/a,b,B,R,/b" : "";
    };
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(PagedRows(call, "ReqNo=32", "ReqNo=42", 4, rows), "") << c.count;
    EXPECT_EQ(asked, c.starts) << c.count;
    EXPECT_EQ(rows.size(), c.starts.empty() ? 0u : 2u);
  }
  // A failing page (its code first) ends the listing with its reply; a name that holds the
  // code's text further on is a row like any other.
  std::vector<std::vector<std::string>> rows;
  auto failing = [](const std::string& q) {
    return q == "ReqNo=33" ? std::string("30") : std::string("ERROR:DB");
  };
  EXPECT_EQ(PagedRows(failing, "ReqNo=33", "ReqNo=43", 2, rows), "ERROR:DB");
  auto named = [](const std::string& q) {
    if (q == "ReqNo=33") return std::string("1");
    return q.find("S_pos=1&") != std::string::npos ? std::string("x,ERROR:DB") : std::string();
  };
  EXPECT_EQ(PagedRows(named, "ReqNo=33", "ReqNo=43", 2, rows), "");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"x", "ERROR:DB"}}));
  auto failingCount = [](const std::string&) { return std::string("ERROR:-4"); };
  EXPECT_EQ(PagedRows(failingCount, "ReqNo=33", "ReqNo=43", 2, rows), "ERROR:-4");
}

// A service that sends more than it was asked for: a page gives at most its 20 rows, and all
// pages together at most 64 MB of text; past that the listing fails as cancelled.
TEST(CabinetService, PagedListingsAreBounded) {
  std::string page;
  for (int i = 0; i < 30; ++i) page += (i ? "," : "") + std::to_string(i) + ",n";
  auto generous = [&](const std::string& q) { return q == "ReqNo=33" ? std::string("5") : page; };
  std::vector<std::vector<std::string>> rows;
  EXPECT_EQ(PagedRows(generous, "ReqNo=33", "ReqNo=43", 2, rows), "");
  EXPECT_EQ(rows.size(), 40u);  // the pages at 1 and 21, 20 rows each
  // Pages of 20 rows of the longest names a reply's token holds (32,766 characters), for the
  // largest count there is.
  std::string big;
  for (int i = 0; i < 20; ++i) big += (i ? ",c," : "c,") + std::string(32766, 'x');
  int pages = 0;
  auto huge = [&](const std::string& q) {
    if (q == "ReqNo=33") return std::string("32767");
    ++pages;
    return big;
  };
  rows.clear();
  EXPECT_EQ(PagedRows(huge, "ReqNo=33", "ReqNo=43", 2, rows), "ERROR:-12017");
  EXPECT_TRUE(rows.empty());
  EXPECT_LT(pages, 120);  // of the 1,640 the count asks for
}

TEST(CabinetService, ServerPaths) {
  EXPECT_EQ(CabinetPathOf("/share"), "");
  EXPECT_EQ(CabinetPathOf("/share/cabinet0001"), "cabinet0001");
  EXPECT_EQ(CabinetPathOf("/share/cabinet0001/000100001/000100002"), "cabinet0001");
  EXPECT_EQ(FolderTreeOf("/share/cabinet0001"), "");
  EXPECT_EQ(FolderTreeOf("/share/cabinet0001/000100001/000100002"), "000100001/000100002");
  EXPECT_EQ(OpenFolderOf("/share/cabinet0001/000100001/000100002"), "000100002");
  EXPECT_EQ(OpenFolderOf("/share/cabinet0001"), "");
}

TEST(ListFormats, SizesDatesAndTypes) {
  const std::map<int64_t, std::string> kb = {{0, "0"},          {1, "1"},         {1024, "1"},
                                             {1025, "2"},       {1048576, "1,024"},
                                             {5LL << 30, "5,242,880"},
                                             {INT64_MAX, "9,007,199,254,740,992"}};
  for (const auto& [bytes, text] : kb) EXPECT_EQ(KbNumber(bytes), text) << bytes;
  // With 5 KB and 1,234 KB in one listing the widest number is 5 characters.
  EXPECT_EQ(PadSize("5 KB", 5), "    5 KB");
  EXPECT_EQ(PadSize("1,234 KB", 5), "1,234 KB");
  EXPECT_EQ(PadSize("", 5), "     ");
  EXPECT_EQ(PadSize("", 0), "");
  EXPECT_EQ(FormatDate(2010, 12, 6, 9, 5), "2010/12/06 09:05");
  auto registry = [](const std::string& ext) { return ext == "TXT" ? std::string("テキスト文書") : ""; };
  EXPECT_EQ(TypeNameFor("a.exe", registry), "アプリケーション");
  EXPECT_EQ(TypeNameFor("a.Lnk", registry), "ショートカット");
  EXPECT_EQ(TypeNameFor("a.ICO", registry), "アイコンファイル");
  EXPECT_EQ(TypeNameFor("報告.txt", registry), "テキスト文書");
  EXPECT_EQ(TypeNameFor("a.xyz", registry), "XYZ ファイル");
  EXPECT_EQ(TypeNameFor("README", registry), " ファイル");
}

TEST(InetErrors, MessagesByNumber) {
  EXPECT_EQ(InetErrorText(0, ""), "アイテムがありません。");
  EXPECT_EQ(InetErrorText(18, ""), "ファイルがありません。");
  EXPECT_EQ(InetErrorText(12029, ""), "サーバーに接続できません。");
  EXPECT_EQ(InetErrorText(12052, ""), "その他のエラー(&H2F14)");
  EXPECT_EQ(InetErrorText(-1, ""), "その他のエラー(&HFFFFFFFF)");
  EXPECT_EQ(InetErrorText(12003, "550 No such file or directory.\r\n"),
            "550 No such file or directory.\r\n");
  EXPECT_EQ(InetErrorText(12003, std::string("550 x\0junk", 10)), "550 x");
  EXPECT_EQ(InetErrorText(12003, std::string(300, 'a')).size(), 255u);
}

TEST(Layout, PaneLayoutToggleAndDrop) {
  PaneConstants c;
  c.width = 600;
  // A fresh document: splitter at W - 4, server list W - 8, local list squeezed.
  PaneGeometry g = PaneLayout(596, c, 0, true);
  EXPECT_EQ(g.listView1Width, 592);
  EXPECT_EQ(g.listView2Width, 10);
  EXPECT_EQ(g.localUpLeft, 600);
  EXPECT_EQ(g.imageCombo1Width, 592 - 39 - 5);
  // Show from 596 towards 300: 596, 576, ..., 316.
  long split = 300;
  std::vector<double> steps = ToggleSteps(true, 600, 596, split);
  ASSERT_EQ(steps.size(), 15u);
  EXPECT_EQ(steps.front(), 596);
  EXPECT_EQ(steps.back(), 316);
  // Hide from 316: saved 316, up to 596 without a snap; from 310 the snap adds 596.
  steps = ToggleSteps(false, 600, 316, split);
  EXPECT_EQ(split, 316);
  EXPECT_EQ(steps.back(), 596);
  EXPECT_EQ(steps.size(), 15u);
  steps = ToggleSteps(false, 600, 310, split);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[steps.size() - 2], 590);
  EXPECT_EQ(steps.back(), 596);
  // A saved position beyond the right edge: the splitter stays at W - 4.
  split = 900;
  steps = ToggleSteps(true, 600, 596, split);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0], 596);
  // Toggle floor 10, drop floor 0.
  EXPECT_EQ(PaneLayout(0, c, 10).listView1Width, 10);
  EXPECT_EQ(PaneLayout(0, c, 0).listView1Width, 0);
  // Drops.
  SplitterDrop d = DropSplitterAt(100, -110, 600);
  EXPECT_EQ(d.splitterLeft, 0);
  EXPECT_TRUE(d.localVisible);
  d = DropSplitterAt(590, 10, 601);
  EXPECT_FALSE(d.localVisible);
  EXPECT_EQ(d.splitterLeft, 597);
  EXPECT_EQ(d.splitPos, 300);  // 300.5 to even
  d = DropSplitterAt(590, 10, 603);
  EXPECT_EQ(d.splitPos, 302);  // 301.5 to even
  d = DropSplitterAt(200, 50.5, 600);
  EXPECT_EQ(d.splitterLeft, 250.5);
  EXPECT_EQ(d.splitPos, 250);
}

TEST(CabinetService, FolderRequestParameters) {
  const std::string A = "000100001", B = "000100002";
  // Create at the top, inside A, inside A/B.
  EXPECT_EQ(CreateFolderQuery("0001", "", "a+b"),
            "ReqNo=10&Kbn=3&sel_cab_cd=0001&sel_fol_cd=&sel_fol_tree=&open_cab_cd=0001&open_fol_cd="
            "&cre_fol_cd=&cre_fol_nm=a+b&cre_cab_cd=0001&cre_joi_cd=999999999&cre_joi_tree="
            "&reg_cab_cd=0001");
  EXPECT_EQ(CreateFolderQuery("0001", A, "n"),
            "ReqNo=10&Kbn=3&sel_cab_cd=0001&sel_fol_cd=" + A + "&sel_fol_tree=" + A +
                "&open_cab_cd=0001&open_fol_cd=&cre_fol_cd=&cre_fol_nm=n&cre_cab_cd=0001&cre_joi_cd=" +
                A + "&cre_joi_tree=" + A + "&reg_cab_cd=0001");
  EXPECT_EQ(CreateFolderQuery("0001", A + "/" + B, "n"),
            "ReqNo=10&Kbn=3&sel_cab_cd=0001&sel_fol_cd=" + B + "&sel_fol_tree=" + A + "/" + B +
                "&open_cab_cd=0001&open_fol_cd=" + A + "&cre_fol_cd=&cre_fol_nm=n&cre_cab_cd=0001"
                "&cre_joi_cd=" + B + "&cre_joi_tree=" + A + "/" + B + "&reg_cab_cd=0001");
  // Rename at the top: own code as the tree, empty parent, 999999999.
  EXPECT_EQ(RenameFolderQuery("0001", "", A, "x", "20261214", "101010"),
            "ReqNo=10&Kbn=2&sel_cab_cd=0001&sel_fol_cd=" + A + "&sel_fol_tree=" + A +
                "&open_cab_cd=0001&open_fol_cd=&cre_fol_cd=" + A + "&cre_fol_nm=x&cre_cab_cd=0001"
                "&cre_joi_cd=999999999&cre_joi_tree=&reg_cab_cd=0001&upd_ymd=20261214&upd_hms=101010");
  // Delete at the top: its code as the tree and as open_fol_cd; inside A: A, empty, A.
  EXPECT_EQ(DeleteFolderQuery("0001", "", A),
            "ReqNo=10&Kbn=1&sel_cab_cd=0001&sel_fol_cd=" + A + "&sel_fol_tree=" + A +
                "&open_cab_cd=0001&open_fol_cd=" + A + "&cre_fol_cd=" + A +
                "&cre_fol_nm=&cre_cab_cd=0001&cre_joi_cd=999999999&cre_joi_tree=&reg_cab_cd=0001");
  EXPECT_EQ(DeleteFolderQuery("0001", A, B),
            "ReqNo=10&Kbn=1&sel_cab_cd=0001&sel_fol_cd=" + B + "&sel_fol_tree=" + A +
                "&open_cab_cd=0001&open_fol_cd=&cre_fol_cd=" + B + "&cre_fol_nm=&cre_cab_cd=0001"
                "&cre_joi_cd=" + A + "&cre_joi_tree=" + A + "&reg_cab_cd=0001");
  EXPECT_EQ(ParentPart(A + "/" + B + "/" + A), A + "," + B);
  EXPECT_EQ(EscapeForAddress("50%#1.txt"), "50%25%231.txt");
}

TEST(ListFormats, PropertySizes) {
  const std::map<int64_t, std::string> cases = {
      {0, "0 KB (0 バイト)"},
      {1023, "1 KB (1,023 バイト)"},
      {1024, "1 KB (1,024 バイト)"},
      {1025, "2 KB (1,025 バイト)"},
      {1048576, "1,024 KB (1,048,576 バイト)"},
      {1048577, "1.0 MB (1,048,577 バイト)"},
      {1572864, "1.5 MB (1,572,864 バイト)"},
      {5000000, "4.77 MB (5,000,000 バイト)"},
      {5LL << 30, "5,120.0 MB (5,368,709,120 バイト)"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(PropertySizeText(bytes), text) << bytes;
}
