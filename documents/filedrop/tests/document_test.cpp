/*
 * Runs the folder window against a test site with a cabinet service, an FTP server and directories
 * on disk, and checks what the user would see. A test prepares files, cookies or drives first,
 * then opens the window, calls UserDocument_Show and waits until it is idle, because the lists and
 * messages are complete only then. Message boxes are collected by the site's prompter instead of
 * being answered by hand, so tests clear it before the step whose messages they count. Login
 * dialogs are modal and need a helper that is set up before the window starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "documents/common/transport.h"
#include "documents/filedrop/rules.h"
#include "fixture.h"
#include "documents/filedrop/userdocument1.h"
#include "platform/inet/ftp.h"
#include "platform/inet/http.h"
#include "tests/support/standinhttp.h"
#include "tests/support/modal.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using filedrop::UserDocument1;
using filedroptest::Site;

namespace {

// One line of either pane as plain strings, so that a failed comparison prints readable text. The
// key is "D" or "F" and the name, telling folders and cabinets from files; the tag is filled for
// cabinets with the right, a comma and the base path.
struct Row {
  std::string key, text, size, type, date;
  int icon;
  std::string tag;
};

// The login dialog as a user answers it: the fields typed into, then a click on a button.
void AnswerLogin(host::LoginDialog& dialog, const std::string& user, const std::string& password,
                 QDialogButtonBox::StandardButton button) {
  QTest::keyClicks(dialog.userEdit(), QString::fromStdString(user));
  QTest::keyClicks(dialog.passwordEdit(), QString::fromStdString(password));
  QTest::mouseClick(dialog.findChild<QDialogButtonBox*>()->button(button), Qt::LeftButton);
}

// A copy taken at the time of the call: after the window lists another directory the rows must be
// read again.
std::vector<Row> Rows(QTreeWidget* list) {
  std::vector<Row> out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* it = list->topLevelItem(i);
    out.push_back({it->data(0, filedrop::kKeyRole).toString().toStdString(),
                   it->text(0).toStdString(), it->text(1).toStdString(),
                   it->text(2).toStdString(), it->text(3).toStdString(),
                   it->data(0, filedrop::kIconRole).toInt(),
                   it->data(0, filedrop::kTagRole).toString().toStdString()});
  }
  return out;
}

// The pointer leads into the given vector and is good only until that vector is assigned or
// changed; null means that no row has the key.
const Row* Find(const std::vector<Row>& rows, const std::string& key) {
  for (const Row& r : rows) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

// Only the length matters to the size column, so the content is a run of one letter.
void WriteBytes(const fs::path& p, size_t n) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, 'x');
}

// Gives each test its own site and keeps the browser host beside it, so a test can still ask
// WentBack() after the document has given up.
class Document : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is handed to the site. A failure here is fatal, so the test's body does not
    // run without its servers.
    ASSERT_TRUE(site_.Start(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  std::unique_ptr<UserDocument1> Open(const std::string& address = "") {
    browser_ = std::make_unique<host::BrowserHost>(address.empty() ? site_.PageAddress() : address);
    auto doc = std::make_unique<UserDocument1>(*browser_);
    // The port must be set before UserDocument_Show, which starts the listing; the site's FTP
    // server has a port of its own instead of 21.
    doc->SetFtpPort(site_.FtpPort());
    // The pane positions checked after the start are derived from this width of 800.
    doc->resize(800, 500);
    doc->show();
    return doc;
  }
  // Opens a cabinet or folder as the server navigation does.
  void Enter(UserDocument1& doc, const std::string& serverDir) {
    // The three path fields must agree before SetServerList runs: "/share/cabinet0001" gives the
    // cabinet path "cabinet0001" and an empty open folder. They are set by hand here because no
    // navigation event does it.
    doc.strServerDir = serverDir;
    doc.strCabinetPath = filedrop::CabinetPathOf(serverDir);
    doc.strOpenFolderCD = filedrop::OpenFolderOf(serverDir);
    // Emptied first, so rows seen afterwards come from this listing and a failed one shows as an
    // empty list.
    doc.ListView1->clear();
    doc.SetServerList();
    filedroptest::WaitIdle(doc);
  }
  Site site_;
  std::unique_ptr<host::BrowserHost> browser_;
};

TEST_F(Document, StartsFromItsAddressAndListsBothPanes) {
  // One byte more than 1 KB, to show that sizes are rounded up: 1025 bytes are listed as 2 KB.
  WriteBytes(site_.local / "報告書.txt", 1025);
  WriteBytes(site_.local / "empty.dat", 0);
  WriteBytes(site_.local / ".hidden", 1);
  // Exactly 1024 KB, the widest number in this list; its five characters "1,024" set the padding
  // of the other sizes. The name has no extension, which covers the bare type text too.
  WriteBytes(site_.local / "README", 1048576);
  fs::create_directory(site_.local / "資料 フォルダ");
  fs::create_directory(site_.share / "cabinet0003" / "stray");
  WriteBytes(site_.share / "root-file.txt", 5);

  auto doc = Open();
  ASSERT_TRUE(doc->UserDocument_Show()) << testing::PrintToString(site_.prompter.Texts());
  filedroptest::WaitIdle(*doc);
  EXPECT_TRUE(site_.prompter.Shown().empty()) << testing::PrintToString(site_.prompter.Texts());
  // Built from the page address: everything up to "asp/" is kept and the service's own path put
  // behind it.
  EXPECT_EQ(doc->strRequestASP, "/asp/folder2/VB/DROPSRV/WebClass1.ASP");
  EXPECT_EQ(doc->strHostName, "127.0.0.1:" + std::to_string(site_.HttpPort()));
  EXPECT_EQ(doc->strRootDir, "/share");
  EXPECT_EQ(doc->strServerDir, "/share");
  EXPECT_EQ(doc->strLocalDir, site_.local.string());
  EXPECT_EQ(doc->Text1->text().toStdString(), "共有書庫");
  EXPECT_EQ(doc->ImageCombo1->count(), 1);
  EXPECT_EQ(doc->ImageCombo1->itemText(0).toStdString(), "共有書庫");
  EXPECT_EQ(doc->ImageCombo1->itemData(0).toString().toStdString(), "/share");
  EXPECT_EQ(doc->ImageCombo2->itemText(0).toStdString(), "デスクトップ");
  EXPECT_EQ(doc->ImageCombo2->itemText(1).toStdString(), "マイドキュメント");

  // The cabinets, with their rights and base paths in the tag; plain files of the root never.
  EXPECT_EQ(doc->ListView1->headerItem()->text(0).toStdString(), "キャビネット名");
  auto server = Rows(doc->ListView1);
  // The site's three cabinets and nothing else, although a plain file lies beside them in the
  // root.
  ASSERT_EQ(server.size(), 3u);
  EXPECT_EQ(server[0].key, "Dcabinet0001");
  EXPECT_EQ(server[0].text, "総務課");
  EXPECT_EQ(server[0].tag, "Z,/share/cabinet0001");
  EXPECT_EQ(server[0].type, "キャビネット");
  EXPECT_EQ(server[0].icon, 1);
  EXPECT_EQ(server[0].date.size(), 16u);
  EXPECT_EQ(server[0].size, "");
  EXPECT_EQ(server[1].tag, "W,/share/cabinet0002");
  EXPECT_EQ(server[2].tag, "R,/share/cabinet0003");

  // Folders first, then files; sizes padded to the widest number (1,024: 5 characters).
  auto local = Rows(doc->ListView2);
  ASSERT_EQ(local.size(), 4u);  // dot files stay out
  EXPECT_EQ(local[0].key, "D資料 フォルダ");
  EXPECT_EQ(local[0].type, "ファイル フォルダ");
  // A folder has no size but is padded like one: five blanks, as wide as "1,024".
  EXPECT_EQ(local[0].size, "     ");
  EXPECT_EQ(local[0].icon, 19);
  const Row* txt = Find(local, "F報告書.txt");
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->size, "    2 KB");
  EXPECT_EQ(txt->type, "テキスト文書");
  EXPECT_EQ(Find(local, "FREADME")->size, "1,024 KB");
  // The type is the extension in capitals, a blank and the word for file, as in "DAT ファイル"; with
  // no extension the blank is left in front.
  EXPECT_EQ(Find(local, "FREADME")->type, " ファイル");
  EXPECT_EQ(Find(local, "FREADME")->icon, 26);
  EXPECT_EQ(Find(local, "Fempty.dat")->size, "    0 KB");
  EXPECT_EQ(Find(local, "Fempty.dat")->type, "DAT ファイル");
  EXPECT_FALSE(Find(local, "F.hidden"));

  // The local pane starts hidden: splitter at W - 4, server list W - 8 wide.
  EXPECT_FALSE(doc->flgLocalVisible);
  // The window is 800 wide, so the splitter stands at 800 - 4 and the server list takes 800 - 8.
  // The remembered split position is already 400, the middle, and is used once the local pane is
  // shown.
  EXPECT_EQ(doc->Picture2->x(), 796);
  EXPECT_EQ(doc->ListView1->width(), 792);
  EXPECT_EQ(doc->lngSplitPos, 400);
  filedroptest::Grab(*doc, "filedrop-start");
  doc->Command4_Click();
  EXPECT_TRUE(doc->flgLocalVisible);
  EXPECT_LT(doc->Picture2->x(), 420);
  EXPECT_GT(doc->ListView2->width(), 300);
  filedroptest::Grab(*doc, "filedrop-both-panes");

  // A click on a cabinet takes its right and base path.
  doc->ListView1_ItemClick(doc->ListView1->topLevelItem(1));
  // The tag "W,/share/cabinet0002" is taken apart at its comma, and the selected item is the key
  // without its "D".
  EXPECT_EQ(doc->strCabinetRight, "W");
  EXPECT_EQ(doc->strHttpBasePath, "/share/cabinet0002");
  EXPECT_EQ(doc->strHostSelItem, "cabinet0002");
  EXPECT_EQ(doc->lngFocusPane, 1);
}

// The local path combo lists each drive after the two folders, by its label or else by its kind.
TEST_F(Document, DrivesShowTheirLabelOrTheirKind) {
  using shell::DriveType;
  // Six drives have no label, so the kind is shown; the last has one, which replaces the kind. The
  // path follows in brackets in both forms.
  const struct {
    shell::Drive drive;
    const char* shown;
  } cases[] = {
      {{"/media/stick", "", DriveType::Removable}, "ﾘﾑｰﾊﾞﾌﾞﾙ ﾃﾞｨｽｸ(/media/stick)"},
      {{"/", "", DriveType::Fixed}, "ﾛｰｶﾙ ﾃﾞｨｽｸ(/)"},
      {{"/mnt/share", "", DriveType::Network}, "ﾈｯﾄﾜｰｸ ﾄﾞﾗｲﾌﾞ(/mnt/share)"},
      {{"/media/cd", "", DriveType::CdRom}, "CD-ROM ﾄﾞﾗｲﾌﾞ(/media/cd)"},
      {{"/run/ram", "", DriveType::RamDisk}, "RAM ﾄﾞﾗｲﾌﾞ(/run/ram)"},
      {{"/srv/odd", "", DriveType::Unknown}, "不明なドライブ(/srv/odd)"},
      {{"/media/usb", "写真", DriveType::Removable}, "写真(/media/usb)"},
  };
  // The drives must be in place before the window starts, since the start fills the combo.
  for (const auto& c : cases) site_.provider.drives.push_back(c.drive);
  auto doc = Open();
  ASSERT_TRUE(doc->UserDocument_Show());
  filedroptest::WaitIdle(*doc);
  ASSERT_EQ(doc->ImageCombo2->count(), 2 + static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Rows 0 and 1 are the desktop and the documents folder, so drive i stands in row 2 + i.
    const int row = 2 + static_cast<int>(i);
    EXPECT_EQ(doc->ImageCombo2->itemText(row).toStdString(), cases[i].shown);
    EXPECT_EQ(doc->ImageCombo2->itemData(row).toString().toStdString(), cases[i].drive.path);
    EXPECT_FALSE(doc->ImageCombo2->itemIcon(row).isNull()) << cases[i].shown;
  }
}

TEST_F(Document, CabinetFoldersAndFilesShowWhenBothSourcesHaveThem) {
  auto doc = Open();
  ASSERT_TRUE(doc->UserDocument_Show());
  filedroptest::WaitIdle(*doc);
  // Creates a folder by asking the service directly, not through the window, so that the listing
  // is tested apart from the window's own creation. The reply is the new folder's code; an empty
  // tree means the cabinet's top.
  auto create = [&](const std::string& tree, const std::string& name) {
    const std::string c = tree.size() >= 9 ? tree.substr(tree.size() - 9) : "";
    return docs::GetRequestData(doc->strHostName, doc->strRequestASP, "ReqNo=10&Kbn=3&sel_cab_cd=0001&sel_fol_cd=" + c + "&sel_fol_tree=" + tree +
                        "&open_cab_cd=0001&open_fol_cd=&cre_fol_cd=&cre_fol_nm=" +
                        docs::UrlEncode(name) + "&cre_cab_cd=0001&cre_joi_cd=" +
                        (tree.empty() ? "999999999" : c) + "&cre_joi_tree=" + tree +
                        "&reg_cab_cd=0001");
  };
  std::vector<std::string> codes;
  for (const char* name : {"議事録", "予算 2026", "消えた", "読取専用"}) {
    codes.push_back(create("", name));
    // Nine characters tell a code from an error reply, which is printed if it comes instead. The
    // paths below are made of these codes.
    ASSERT_EQ(codes.back().size(), 9u) << codes.back();
  }
  const fs::path cab = site_.share / "cabinet0001";
  // From here the service's rows and the directories on disk are made to differ on purpose: a
  // folder may show only when both have it, and when its directory can still be written to.
  fs::remove(cab / codes[2]);                      // a row without its directory
  fs::create_directory(cab / "100199999");         // a directory without a row
  fs::permissions(cab / codes[3], fs::perms::owner_write, fs::perm_options::remove);
  WriteBytes(cab / "5kb.bin", 5 * 1024);
  WriteBytes(cab / "大きな資料.txt", 1234 * 1024);
  WriteBytes(cab / "tool.exe", 10);
  WriteBytes(cab / "noext", 0);

  Enter(*doc, "/share/cabinet0001");
  EXPECT_TRUE(site_.prompter.Shown().empty()) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_EQ(doc->ListView1->headerItem()->text(0).toStdString(), "ファイル名");
  auto rows = Rows(doc->ListView1);
  // Four folders were created but two must stay out, which leaves two folders and the four files.
  ASSERT_EQ(rows.size(), 6u) << rows.size();
  // Folders in the service's order (by name), then the files.
  EXPECT_EQ(rows[0].text, "予算 2026");
  EXPECT_EQ(rows[1].text, "議事録");
  EXPECT_EQ(rows[0].key, "D" + codes[1]);
  EXPECT_EQ(rows[0].type, "ファイル フォルダ");
  EXPECT_EQ(rows[0].icon, 19);
  EXPECT_EQ(rows[0].size, "     ");
  EXPECT_EQ(Find(rows, "F5kb.bin")->size, "    5 KB");
  // "1,234" is the widest number in this directory, so "5" gets four blanks in front to line up
  // with it.
  EXPECT_EQ(Find(rows, "F大きな資料.txt")->size, "1,234 KB");
  EXPECT_EQ(Find(rows, "F大きな資料.txt")->type, "テキスト文書");
  EXPECT_EQ(Find(rows, "Ftool.exe")->type, "アプリケーション");
  EXPECT_EQ(Find(rows, "Ftool.exe")->icon, 25);
  EXPECT_EQ(Find(rows, "Fnoext")->type, " ファイル");
  EXPECT_EQ(Find(rows, "Fnoext")->icon, 26);
  EXPECT_FALSE(Find(rows, "D" + codes[2]));
  EXPECT_FALSE(Find(rows, "D100199999"));
  EXPECT_FALSE(Find(rows, "D" + codes[3]));

  // A sub-folder: the service is asked with the last five characters of the open folder.
  const std::string sub = create(codes[0], "第1回");
  // The sub-folder's directory is used in the next step, so a refused creation has to stop the
  // test here.
  ASSERT_EQ(sub.size(), 9u) << sub;
  WriteBytes(cab / codes[0] / sub / "メモ.txt", 1);
  Enter(*doc, "/share/cabinet0001/" + codes[0]);
  rows = Rows(doc->ListView1);
  ASSERT_EQ(rows.size(), 1u) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_EQ(rows[0].text, "第1回");
  Enter(*doc, "/share/cabinet0001/" + codes[0] + "/" + sub);
  rows = Rows(doc->ListView1);
  ASSERT_EQ(rows.size(), 1u) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_EQ(rows[0].key, "Fメモ.txt");
  // The padding is worked out for each directory: this one holds a single one-digit size, so there
  // is none. One byte again rounds up to 1 KB.
  EXPECT_EQ(rows[0].size, "1 KB");
  filedroptest::Grab(*doc, "filedrop-folder");
}

TEST_F(Document, StartupFailuresEndTheDocument) {
  // Without "://" ParseLocation refuses the address, so UserDocument_Show itself returns false and
  // no service is asked.
  auto doc = Open("127.0.0.1/asp/folder2/filedrop.vbd");
  EXPECT_FALSE(doc->UserDocument_Show());
  filedroptest::WaitIdle(*doc);
  EXPECT_TRUE(browser_->WentBack());
  ASSERT_EQ(site_.prompter.Shown().size(), 1u);
  EXPECT_EQ(site_.prompter.Shown()[0].text, "URLを認識できないため、起動できません。");
  EXPECT_EQ(site_.prompter.Shown()[0].title, "共有書庫 - 起動");
  EXPECT_EQ(site_.prompter.Shown()[0].icon, host::MsgIcon::Critical);
  EXPECT_EQ(doc->ListView1->topLevelItemCount(), 0);

  // The service at a port where nothing listens: the box says so in words, the code after them.
  site_.prompter.Clear();
  const int closed = testsupport::FreePort();
  doc = Open("http://127.0.0.1:" + std::to_string(closed) + "/asp/folder2/filedrop.vbd");
  // True although the start is bound to fail: the return value judges the address only. The
  // service's failure comes later, so the box and WentBack() are checked after the wait.
  EXPECT_TRUE(doc->UserDocument_Show());
  filedroptest::WaitIdle(*doc);
  EXPECT_TRUE(browser_->WentBack());
  ASSERT_EQ(site_.prompter.Shown().size(), 1u);
  // Three parts joined by line breaks: the failure in words with the server's name, the code, and
  // the sentence of the step that failed.
  EXPECT_EQ(site_.prompter.Shown()[0].text,
            "サーバー 127.0.0.1:" + std::to_string(closed) +
                " が応答しません（サービスが止まっているか、アドレスが違います）。\r\nERROR:-4\r\n"
                "共有書庫の情報を取得できないため、起動できません。");

  // Another program, answering every path with a line of text, nothing, a JSON document or
  // text of another form: not this service.
  for (const std::string body :
       {"hello", "", "{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5}",
        "host name,share folder,main colour,server colour,local colour"}) {
    // Cleared in each round, so that the count of one box belongs to this body alone.
    site_.prompter.Clear();
    // The handler keeps its own copy of the body and answers any path with it. The server lives
    // for one round of the loop, so the wait for idle must stay inside it.
    testsupport::StandInHttp other(
        [body](const std::string&) { return testsupport::PeerReply::Text(body); });
    std::string err;
    ASSERT_TRUE(other.Start(err)) << err;
    doc = Open("http://" + other.ServerText() + "/asp/folder2/filedrop.vbd");
    EXPECT_TRUE(doc->UserDocument_Show());
    filedroptest::WaitIdle(*doc);
    EXPECT_TRUE(browser_->WentBack());
    ASSERT_EQ(site_.prompter.Shown().size(), 1u) << body;
    EXPECT_EQ(site_.prompter.Shown()[0].text,
              "サーバー " + other.ServerText() +
                  " の応答はこのサービスのものではありません（アドレスかポート番号が違います。"
                  "別のプログラムか別の Web サーバーがそこで動いています）。\r\nERROR:-12152\r\n"
                  "共有書庫の情報を取得できないため、起動できません。")
        << body;
  }
}

TEST_F(Document, ASessionTheServiceNoLongerKnowsAsksToLogInAndStarts) {
  // The cookie of a session the service has forgotten, as after its restart.
  auto stale = std::make_shared<inet::Session>(*inet::BrowserSession());
  ASSERT_FALSE(stale->Cookies().empty());
  // Same cookie name, other value: the request still carries a session, but one the service does
  // not know.
  stale->SetCookie(stale->Cookies()[0].name, "ended-by-a-restart");
  inet::SetBrowserSession(stale);
  std::string reason;
  // Set up before the window opens, since the dialog runs its own event loop and could not be
  // answered by the lines after it. The label's text is copied out because the dialog is closed by
  // the click.
  testsupport::WhenModal<host::LoginDialog> login([&](host::LoginDialog& dialog) {
    reason = dialog.findChildren<QLabel*>()[0]->text().toStdString();
    filedroptest::Grab(dialog, "filedrop-login-again");
    AnswerLogin(dialog, "admin", "secret", QDialogButtonBox::Ok);
  });
  auto doc = Open();
  ASSERT_TRUE(doc->UserDocument_Show());
  // Being idle once is not enough, as the start goes on after the login. The wait ends with either
  // outcome, so that a failed start fails in the checks below.
  testsupport::WaitUntil([&] {
    filedroptest::WaitIdle(*doc);
    return !doc->strHostName.empty() || browser_->WentBack();
  });
  // Asked once: the new login was accepted and the start went on with it.
  EXPECT_EQ(login.Acted(), 1);
  EXPECT_NE(reason.find("これまでのログインを受け付けませんでした"), std::string::npos) << reason;
  EXPECT_FALSE(browser_->WentBack());
  EXPECT_TRUE(site_.prompter.Shown().empty()) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_EQ(doc->strHostName, site_.HostName());
  EXPECT_GT(doc->ListView1->topLevelItemCount(), 0);
  filedroptest::Grab(*doc, "filedrop-after-login-again");

  // Without a session the service refuses it: the login dialog, and cancelled, the document
  // ends without taking the refusal for the server's values.
  site_.prompter.Clear();
  // No session at all this time, against one with an unknown cookie above.
  inet::SetBrowserSession(nullptr);
  {
    testsupport::WhenModal<host::LoginDialog> cancel([](host::LoginDialog& dialog) {
      AnswerLogin(dialog, "admin", "", QDialogButtonBox::Cancel);
    });
    doc = Open();
    EXPECT_TRUE(doc->UserDocument_Show());  // the address is fine; the service's answer is not
    filedroptest::WaitIdle(*doc);
    EXPECT_EQ(cancel.Acted(), 1);
  }
  EXPECT_TRUE(browser_->WentBack());
  // Cancelling is the user's own choice, so the document goes back without a message box.
  EXPECT_TRUE(site_.prompter.Shown().empty());
  // Still empty, which shows that the refusal was not read as service information.
  EXPECT_TRUE(doc->strHostName.empty());
  EXPECT_EQ(doc->ListView1->topLevelItemCount(), 0);
}

TEST_F(Document, ListingFailures) {
  auto doc = Open();
  ASSERT_TRUE(doc->UserDocument_Show());
  filedroptest::WaitIdle(*doc);
  // A service failure: its reply and the fixed sentence; nothing listed.
  site_.prompter.Clear();
  // No such cabinet exists, so the service refuses the folder request and its reply is shown above
  // the sentence.
  Enter(*doc, "/share/cabinet9999");
  ASSERT_EQ(site_.prompter.Shown().size(), 1u);
  EXPECT_EQ(site_.prompter.Shown()[0].text,
            "ERROR:NORIGHT\r\n共有書庫の情報取得でエラーが発生しました。");
  EXPECT_EQ(site_.prompter.Shown()[0].title, "グループウェア - 共有書庫");
  EXPECT_EQ(doc->ListView1->topLevelItemCount(), 0);
  // The FTP server gone: the connection message, no items.
  site_.prompter.Clear();
  // Only FTP stops; the cabinet service goes on answering. The next message is therefore about the
  // connection and not about the service.
  site_.StopFtp();
  Enter(*doc, "/share");
  ASSERT_EQ(site_.prompter.Shown().size(), 1u);
  EXPECT_EQ(site_.prompter.Shown()[0].text, "ＦＴＰ接続が確立していません。");
  EXPECT_EQ(site_.prompter.Shown()[0].icon, host::MsgIcon::Critical);
  EXPECT_EQ(doc->ListView1->topLevelItemCount(), 0);
}

// The messages of the errors the FTP layer meets, made to happen against the real server.
TEST_F(Document, InternetErrorMessages) {
  auto doc = Open();
  ASSERT_TRUE(doc->UserDocument_Show());
  filedroptest::WaitIdle(*doc);
  fs::create_directories(site_.share / "cabinet0002" / "locked");
  const fs::path src = site_.local / "up.txt";
  WriteBytes(src, 3);
  // A session of the test's own, apart from the window's, so the failing calls can be made
  // directly.
  inet::FtpSessionOptions o;
  o.port = site_.FtpPort();
  inet::FtpSession session(o);
  // act makes one call fail and checks that it did; message is the exact text the document must
  // then show, with the line break that ends a server reply.
  struct Case {
    std::function<void(inet::FtpConnection&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](inet::FtpConnection& c) { EXPECT_FALSE(c.SetCurrentDirectory("/share/nowhere")); },
       "550 No such file or directory.\r\n"},
      {[&](inet::FtpConnection& c) { EXPECT_FALSE(c.PutFile(src.string(), "/share/cabinet0002/locked/x")); },
       "550 Not enough privileges.\r\n"},
      {[&](inet::FtpConnection& c) {
         std::vector<inet::FtpFindData> e;
         // The cabinet is empty in this test. That counts as a failure of FindFiles with a message
         // of its own, not as a successful empty result.
         EXPECT_FALSE(c.FindFiles("/share/cabinet0003", e));
       },
       "ファイルがありません。"},
      {[&](inet::FtpConnection& c) {
         EXPECT_FALSE(c.GetFile("/share/cabinet0001/none.txt", (site_.local / "none.txt").string(), false));
       },
       "550 /share/cabinet0001/none.txt is not retrievable.\r\n"},
  };
  for (const Case& c : cases) {
    // A fresh connection for each case, so the directory or state left by one failure cannot
    // influence the next.
    inet::FtpConnection conn;
    ASSERT_TRUE(conn.Connect(session, "127.0.0.1"));
    site_.prompter.Clear();
    c.act(conn);
    // Takes no argument: it reports the error the FTP layer kept from the last failed call, so no
    // other FTP call may come between act and this line.
    doc->fncStrGetInetError();
    ASSERT_EQ(site_.prompter.Shown().size(), 1u);
    EXPECT_EQ(site_.prompter.Shown()[0].text, c.message);
    EXPECT_EQ(site_.prompter.Shown()[0].title, "");
  }
  // Done last, since the cases above need the server running.
  site_.StopFtp();
  inet::FtpConnection refused;
  EXPECT_FALSE(refused.Connect(session, "127.0.0.1"));
  site_.prompter.Clear();
  doc->fncStrGetInetError();
  // The whole list is compared, so a second box would fail the test as well as a wrong text.
  EXPECT_EQ(site_.prompter.Texts(), std::vector<std::string>{"サーバーに接続できません。"});
}

}  // namespace
