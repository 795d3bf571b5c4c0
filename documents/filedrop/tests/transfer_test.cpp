#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QTreeWidget>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "documents/common/transport.h"
#include "documents/filedrop/rules.h"
#include "documents/filedrop/userdocument1.h"
#include "fixture.h"

namespace fs = std::filesystem;
using filedrop::UserDocument1;
using filedroptest::ReadAll;
using filedroptest::WriteAll;
using host::MsgAnswer;

namespace {


// Every byte of the literal but its terminating NUL (the embedded NUL included).
const char kBinaryBytes[] = "CR LF\r\nNUL\0high\xff\x80\x82\xa0" "end\r";
const std::string kBinary(kBinaryBytes, sizeof kBinaryBytes - 1);

class Transfer : public filedroptest::DocumentTest {
 protected:
  void SetUp() override {
    DocumentTest::SetUp();
    if (HasFatalFailure()) return;
    doc_->frmDialog = [this](const std::string& name) -> std::optional<filedrop::DuplicateAnswer> {
      asked_.push_back(name);
      if (answers_.empty()) return std::nullopt;
      const int a = answers_.front();
      answers_.erase(answers_.begin());
      return a == 2 ? filedrop::DuplicateAnswer::kYesToAll
             : a == 1 ? filedrop::DuplicateAnswer::kYes
                      : filedrop::DuplicateAnswer::kCancel;
    };
  }
  // Opens a cabinet or folder of the server pane by its shown name, as a double click does.
  void Open(const std::string& text) {
    QTreeWidgetItem* item = Item(doc_->ListView1, text);
    ASSERT_TRUE(item) << text;
    doc_->ListView1_ItemClick(item);
    doc_->ListView1_DblClick();
    filedroptest::WaitIdle(*doc_);
  }
  void Select(QTreeWidget* list, const std::vector<std::string>& texts) {
    list->clearSelection();
    for (const std::string& t : texts) {
      QTreeWidgetItem* item = Item(list, t);
      ASSERT_TRUE(item) << t;
      item->setSelected(true);
    }
  }
  // The folder names the service holds below a folder code ("" at the cabinet's top).
  std::vector<std::string> ServiceNames(const std::string& code) {
    std::vector<std::vector<std::string>> rows;
    doc_->strCabinetPath = "cabinet0001";
    std::string where = "&open_cab_cd=0001&open_fol_cd=" + (code.empty() ? "" : code.substr(4));
    filedrop::PagedRows([this](const std::string& q) { return docs::GetRequestData(doc_->strHostName, doc_->strRequestASP, q, ""); },
                        "ReqNo=33" + where, "ReqNo=43" + where, 2, rows);
    std::vector<std::string> names;
    for (auto& r : rows) names.push_back(r[1]);
    return names;
  }
  std::string CodeOf(const std::string& name, const std::string& parent = "") {
    std::vector<std::vector<std::string>> rows;
    std::string where = "&open_cab_cd=0001&open_fol_cd=" + (parent.empty() ? "" : parent.substr(4));
    filedrop::PagedRows([this](const std::string& q) { return docs::GetRequestData(doc_->strHostName, doc_->strRequestASP, q, ""); },
                        "ReqNo=33" + where, "ReqNo=43" + where, 2, rows);
    for (auto& r : rows) {
      if (r[1] == name) return r[0];
    }
    return "";
  }
  // A local tree: 議事録/{a b.txt, 第1回/{メモ.bin}, 空のフォルダ/} with a link out of the tree.
  void MakeTree(const fs::path& at) {
    fs::create_directories(at / "議事録" / "第1回");
    fs::create_directories(at / "議事録" / "空のフォルダ");
    WriteAll(at / "議事録" / "a b.txt", "hello");
    WriteAll(at / "議事録" / "第1回" / "メモ.bin", kBinary);
    WriteAll(site_.work / "secret.txt", "outside");
    fs::create_symlink(site_.work / "secret.txt", at / "議事録" / "link-out.txt");
    fs::create_directory_symlink(site_.work, at / "議事録" / "dir-link");
  }

  std::vector<int> answers_;
  std::vector<std::string> asked_;
};

TEST_F(Transfer, TreesGoUpAndComeBackWhole) {
  MakeTree(site_.local);
  doc_->SetLocalList();
  Open("総務課");
  EXPECT_EQ(doc_->strServerDir, "/share/cabinet0001");
  EXPECT_EQ(doc_->strCabinetRight, "Z");
  EXPECT_EQ(doc_->Text1->text().toStdString(), "共有書庫/総務課");
  Select(doc_->ListView2, {"議事録"});
  site_.prompter.Then(MsgAnswer::Yes);  // the folder question
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  // The folder question, then each link that leaves the tree, named as not sent.
  ASSERT_EQ(site_.prompter.Texts().size(), 3u) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_EQ(site_.prompter.Shown()[0].title, "共有書庫 - フォルダの保存");
  const std::string notSent = "\r\n通常のファイルまたはフォルダではないため、登録しませんでした。";
  EXPECT_EQ((std::set<std::string>{site_.prompter.Shown()[1].text, site_.prompter.Shown()[2].text}),
            (std::set<std::string>{"議事録/link-out.txt" + notSent, "議事録/dir-link" + notSent}));
  site_.prompter.Clear();

  const std::string top = CodeOf("議事録");
  ASSERT_EQ(top.size(), 9u);
  const std::string first = CodeOf("第1回", top);
  ASSERT_EQ(first.size(), 9u);
  EXPECT_EQ(CodeOf("空のフォルダ", top).size(), 9u);
  const fs::path remote = site_.share / "cabinet0001" / top;
  EXPECT_EQ(ReadAll(remote / "a b.txt"), "hello");
  EXPECT_TRUE(ReadAll(remote / first / "メモ.bin") == kBinary);
  // Links that leave the tree are not followed.
  EXPECT_FALSE(fs::exists(remote / "link-out.txt"));
  EXPECT_FALSE(fs::exists(remote / "dir-link"));
  // The pane shows the new folder.
  EXPECT_TRUE(Item(doc_->ListView1, "議事録"));

  // Back down into another local folder.
  const fs::path other = site_.work / "other";
  fs::create_directories(other);
  doc_->strLocalDir = other.string();
  Select(doc_->ListView1, {"議事録"});
  doc_->Command3_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_TRUE(site_.prompter.Shown().empty()) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_EQ(ReadAll(other / "議事録" / "a b.txt"), "hello");
  EXPECT_TRUE(ReadAll(other / "議事録" / "第1回" / "メモ.bin") == kBinary);
  EXPECT_TRUE(fs::is_directory(other / "議事録" / "空のフォルダ"));
  EXPECT_TRUE(Item(doc_->ListView2, "議事録"));

  // A single file both ways.
  WriteAll(site_.work / "other" / "単体.bin", kBinary);
  doc_->SetLocalList();
  Select(doc_->ListView2, {"単体.bin"});
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_TRUE(ReadAll(site_.share / "cabinet0001" / "単体.bin") == kBinary);
  fs::remove(other / "単体.bin");
  Select(doc_->ListView1, {"単体.bin"});
  doc_->Command3_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_TRUE(ReadAll(other / "単体.bin") == kBinary);
}

// A server that keeps names as the bytes that travel, as one on a CP932 system does: 髙 written
// with its NEC-selected code (0xEEE0) names another file than the same name in its IBM code, so
// the transfer engine must send the bytes the window listed.
class WireNamesTransfer : public Transfer {
 protected:
  void SetUp() override {
    site_.ftpMode = testsupport::FtpServerMode::kWireNames;
    Transfer::SetUp();
  }
};

TEST_F(WireNamesTransfer, NecSelectedKanjiNameListedFetchedAndSentByItsOwnBytes) {
  const std::string necName = "\xEE\xE0\x93\x87\x89\xAE.txt";  // 髙島屋.txt
  const fs::path remote = site_.share / "cabinet0001" / necName;
  WriteAll(remote, kBinary);
  Open("総務課");
  ASSERT_TRUE(Item(doc_->ListView1, "髙島屋.txt"));

  Select(doc_->ListView1, {"髙島屋.txt"});
  doc_->Command3_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_TRUE(site_.prompter.Shown().empty()) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_TRUE(ReadAll(site_.local / "髙島屋.txt") == kBinary);

  // Sent back, it replaces the listed file instead of making a twin under the other code.
  WriteAll(site_.local / "髙島屋.txt", kBinary + "changed");
  doc_->SetLocalList();
  Select(doc_->ListView2, {"髙島屋.txt"});
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_TRUE(ReadAll(remote) == kBinary + "changed");
  size_t files = 0;
  for (auto& e : fs::directory_iterator(site_.share / "cabinet0001")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Two files whose names read alike (Ⅰ in its NEC and in its IBM code) are two rows: a download
// and a delete of the second row act on the second file, never on the first.
TEST_F(WireNamesTransfer, TwoNamesThatReadAlikeEachActOnTheirOwnFile) {
  const fs::path cabinet = site_.share / "cabinet0001";
  const std::string nec = "\x87\x54.txt", ibm = "\xFA\x4A.txt";
  WriteAll(cabinet / nec, "first");
  WriteAll(cabinet / ibm, "second");
  Open("総務課");
  ASSERT_EQ(doc_->ListView1->topLevelItemCount(), 2);
  // The row of the IBM code's file.
  auto secondRow = [&]() -> QTreeWidgetItem* {
    for (int i = 0; i < doc_->ListView1->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = doc_->ListView1->topLevelItem(i);
      if (item->data(0, filedrop::kKeyRole).toString().contains("FA4A", Qt::CaseInsensitive)) return item;
    }
    return nullptr;
  };
  QTreeWidgetItem* row = secondRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0).toStdString(), doc_->ListView1->topLevelItem(0)->text(0).toStdString());

  doc_->ListView1->clearSelection();
  row->setSelected(true);
  doc_->Command3_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(ReadAll(site_.local / row->text(0).toStdString()), "second");

  site_.prompter.Then(MsgAnswer::Ok);
  doc_->ListView1->clearSelection();
  row->setSelected(true);
  doc_->PUMSERVER_Delete_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(ReadAll(cabinet / nec), "first");
  EXPECT_FALSE(fs::exists(cabinet / ibm));
}

// A server that ends a short transfer as done and announces no size: the listing's size shows
// the file is not whole, so nothing lands under its name and the user is told.
class ShortDataTransfer : public Transfer {
 protected:
  void SetUp() override {
    site_.ftpMode = testsupport::FtpServerMode::kShort;
    Transfer::SetUp();
  }
};

TEST_F(ShortDataTransfer, AShortDownloadIsReportedAndLeavesNoFile) {
  WriteAll(site_.share / "cabinet0001" / "report.bin", std::string(100000, 'x'));
  Open("総務課");
  Select(doc_->ListView1, {"report.bin"});
  doc_->Command3_Click();
  filedroptest::WaitIdle(*doc_);
  ASSERT_EQ(site_.prompter.Shown().size(), 1u);
  EXPECT_FALSE(fs::exists(site_.local / "report.bin"));
  size_t left = 0;
  for (auto& e : fs::directory_iterator(site_.local)) left += e.path().filename().string()[0] == '.';
  EXPECT_EQ(left, 0u);  // no temporary file either
}

TEST_F(Transfer, DuplicateFolderAnswers) {
  MakeTree(site_.local);
  doc_->SetLocalList();
  Open("総務課");
  Select(doc_->ListView2, {"議事録"});
  site_.prompter.Then(MsgAnswer::Yes);
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  ASSERT_TRUE(asked_.empty());
  const std::string top = CodeOf("議事録");
  WriteAll(site_.local / "議事録" / "a b.txt", "second");

  // Cancel: the duplicate and everything in it are skipped.
  answers_ = {0};
  site_.prompter.Then(MsgAnswer::Yes);
  Select(doc_->ListView2, {"議事録"});
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(asked_, std::vector<std::string>{"議事録"});
  EXPECT_EQ(ReadAll(site_.share / "cabinet0001" / top / "a b.txt"), "hello");

  // Yes: merged, and each nested duplicate asks again.
  asked_.clear();
  answers_ = {1, 1, 1};
  site_.prompter.Then(MsgAnswer::Yes);
  Select(doc_->ListView2, {"議事録"});
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(asked_.size(), 3u);
  EXPECT_EQ(ReadAll(site_.share / "cabinet0001" / top / "a b.txt"), "second");
  EXPECT_EQ(ServiceNames("").size(), 1u);

  // Yes to all: one question for the whole tree.
  asked_.clear();
  answers_ = {2};
  WriteAll(site_.local / "議事録" / "第1回" / "メモ.bin", "third");
  site_.prompter.Then(MsgAnswer::Yes);
  Select(doc_->ListView2, {"議事録"});
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(ReadAll(site_.share / "cabinet0001" / top / CodeOf("第1回", top) / "メモ.bin"), "third");
}

TEST_F(Transfer, DownloadOverExistingFolders) {
  MakeTree(site_.local);
  doc_->SetLocalList();
  Open("総務課");
  Select(doc_->ListView2, {"議事録"});
  site_.prompter.Then(MsgAnswer::Yes);
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  WriteAll(site_.local / "議事録" / "a b.txt", "local");
  site_.prompter.Clear();
  struct Case {
    MsgAnswer answer;
    std::string after;
  };
  for (const Case& c : {Case{MsgAnswer::No, "local"}, Case{MsgAnswer::Cancel, "local"},
                        Case{MsgAnswer::Yes, "hello"}}) {
    site_.prompter.Clear();
    site_.prompter.Then(c.answer);
    Select(doc_->ListView1, {"議事録"});
    doc_->Command3_Click();
    filedroptest::WaitIdle(*doc_);
    ASSERT_EQ(site_.prompter.Shown().size(), 1u);
    EXPECT_EQ(site_.prompter.Shown()[0].text, "指定のフォルダは、既に存在しています。上書きましますか？");
    EXPECT_EQ(ReadAll(site_.local / "議事録" / "a b.txt"), c.after);
  }
}

// A directory of a downloaded folder that is no folder of the service (a hidden one here) is
// not fetched: the user is told which, and the rest of the folder arrives.
TEST_F(Transfer, ADirectoryTheServiceDoesNotKnowIsNamedAsNotDownloaded) {
  fs::create_directories(site_.local / "資料");
  WriteAll(site_.local / "資料" / "a.txt", "a");
  doc_->SetLocalList();
  Open("総務課");
  Select(doc_->ListView2, {"資料"});
  site_.prompter.Then(MsgAnswer::Yes);
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  const std::string code = CodeOf("資料");
  ASSERT_FALSE(code.empty());
  fs::create_directories(site_.share / "cabinet0001" / code / ".hid");
  WriteAll(site_.share / "cabinet0001" / code / ".hid" / "x.txt", "x");
  fs::remove_all(site_.local / "資料");
  doc_->SetLocalList();
  site_.prompter.Clear();
  Select(doc_->ListView1, {"資料"});
  doc_->Command3_Click();
  filedroptest::WaitIdle(*doc_);
  const auto& shown = site_.prompter.Shown();
  ASSERT_EQ(shown.size(), 1u) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_EQ(shown[0].text, "資料/.hid\r\n共有書庫のフォルダではないため、ダウンロードできませんでした。");
  filedroptest::GrabMessage(shown[0], "filedrop-directory-not-fetched");
  EXPECT_EQ(ReadAll(site_.local / "資料" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(site_.local / "資料" / ".hid"));
}

TEST_F(Transfer, RightsDecideBeforeAnyRequest) {
  WriteAll(site_.local / "f.txt", "f");
  fs::create_directory(site_.local / "d");
  doc_->SetLocalList();
  struct Case {
    std::string cabinet;
    std::vector<std::string> select;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"企画課", {"f.txt", "d"}, "フォルダを登録する権限がありません。\r\n\r\nファイルのみ登録してください。"},
      {"全庁", {"f.txt"}, "フォルダおよびファイルを登録する権限がありません。"},
      {"企画課", {"f.txt"}, ""},
  };
  for (const Case& c : cases) {
    doc_->cmdHostDirUP_Click();
    filedroptest::WaitIdle(*doc_);
    EXPECT_EQ(doc_->strServerDir, "/share");
    Open(c.cabinet);
    site_.prompter.Clear();
    Select(doc_->ListView2, c.select);
    doc_->Command2_Click();
    filedroptest::WaitIdle(*doc_);
    if (c.message.empty()) {
      EXPECT_TRUE(site_.prompter.Shown().empty());
      EXPECT_EQ(ReadAll(site_.share / "cabinet0002" / "f.txt"), "f");
    } else {
      EXPECT_EQ(site_.prompter.Texts(), std::vector<std::string>{c.message});
    }
  }
  // W: files may be deleted, folders not; new folders not.
  site_.prompter.Clear();
  doc_->PUMSERVER_MakeFolder_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(site_.prompter.Texts(), std::vector<std::string>{"フォルダを作成する権限がありません。"});
  site_.prompter.Clear();
  site_.prompter.Then(MsgAnswer::Ok);
  Select(doc_->ListView1, {"f.txt"});
  doc_->PUMSERVER_Delete_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_FALSE(fs::exists(site_.share / "cabinet0002" / "f.txt"));
  // R: nothing may be deleted.
  doc_->cmdHostDirUP_Click();
  filedroptest::WaitIdle(*doc_);
  WriteAll(site_.share / "cabinet0003" / "r.txt", "r");
  Open("全庁");
  site_.prompter.Clear();
  Select(doc_->ListView1, {"r.txt"});
  doc_->PUMSERVER_Delete_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(site_.prompter.Texts(), std::vector<std::string>{"ファイルを削除する権限がありません。"});
  EXPECT_TRUE(fs::exists(site_.share / "cabinet0003" / "r.txt"));
  // The cabinet list takes neither uploads nor folders.
  doc_->cmdHostDirUP_Click();
  filedroptest::WaitIdle(*doc_);
  site_.prompter.Clear();
  doc_->strCabinetRight = "Z";
  Select(doc_->ListView2, {"f.txt"});
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  doc_->PUMSERVER_MakeFolder_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(site_.prompter.Texts(),
            (std::vector<std::string>{"キャビネット一覧にファイルをアップロードする事はできません。",
                                      "キャビネット一覧にフォルダを作ることはできません。"}));
}

TEST_F(Transfer, NewFolderDeleteAndNavigation) {
  Open("総務課");
  doc_->PUMSERVER_MakeFolder_Click();
  filedroptest::WaitIdle(*doc_);
  doc_->PUMSERVER_MakeFolder_Click();
  filedroptest::WaitIdle(*doc_);
  ASSERT_TRUE(Item(doc_->ListView1, "新しいフォルダ"));
  ASSERT_TRUE(Item(doc_->ListView1, "新しいフォルダ (1)"));
  EXPECT_TRUE(Item(doc_->ListView1, "新しいフォルダ (1)")->isSelected());
  // At depth: open a folder, make one inside, put a file there.
  Open("新しいフォルダ");
  EXPECT_EQ(doc_->Text1->text().toStdString(), "共有書庫/総務課/新しいフォルダ");
  EXPECT_EQ(doc_->ImageCombo1->count(), 3);
  doc_->PUMSERVER_MakeFolder_Click();
  filedroptest::WaitIdle(*doc_);
  const std::string outer = filedrop::OpenFolderOf(doc_->strServerDir);
  const std::string inner = CodeOf("新しいフォルダ", outer);
  ASSERT_EQ(inner.size(), 9u);
  WriteAll(site_.share / "cabinet0001" / outer / inner / "x.txt", "x");
  // Up one level with the button, then delete the folder tree with its contents.
  doc_->cmdHostDirUP_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(doc_->strServerDir, "/share/cabinet0001");
  EXPECT_EQ(doc_->Text1->text().toStdString(), "共有書庫/総務課");
  EXPECT_EQ(doc_->ImageCombo1->count(), 2);
  site_.prompter.Clear();
  site_.prompter.Then(MsgAnswer::Ok);
  Select(doc_->ListView1, {"新しいフォルダ"});
  doc_->PUMSERVER_Delete_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(site_.prompter.Shown().size(), 1u) << testing::PrintToString(site_.prompter.Texts());
  EXPECT_FALSE(fs::exists(site_.share / "cabinet0001" / outer));
  EXPECT_FALSE(Item(doc_->ListView1, "新しいフォルダ"));
  EXPECT_TRUE(Item(doc_->ListView1, "新しいフォルダ (1)"));
  // Cancel at the confirmation deletes nothing.
  site_.prompter.Then(MsgAnswer::Cancel);
  Select(doc_->ListView1, {"新しいフォルダ (1)"});
  doc_->PUMSERVER_Delete_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_TRUE(Item(doc_->ListView1, "新しいフォルダ (1)"));
  // The path combo jumps back to the cabinet list.
  doc_->ImageCombo1->setCurrentIndex(0);
  doc_->ImageCombo1_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(doc_->strServerDir, "/share");
  EXPECT_EQ(doc_->Text1->text().toStdString(), "共有書庫");
  EXPECT_EQ(doc_->ListView1->topLevelItemCount(), 3);
}

TEST_F(Transfer, FailuresHalfWay) {
  MakeTree(site_.local);
  fs::create_directory(site_.local / "a,b");  // a name the service refuses
  WriteAll(site_.local / "a,b" / "inner.txt", "i");
  doc_->SetLocalList();
  Open("総務課");
  // The create fails: its reply is shown and never taken as a folder code.
  site_.prompter.Then(MsgAnswer::Yes);
  Select(doc_->ListView2, {"a,b"});
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  auto texts = site_.prompter.Texts();
  ASSERT_GE(texts.size(), 3u) << testing::PrintToString(texts);
  EXPECT_EQ(texts[1], "ERROR:FOLDER_name\r\nフォルダの作成でエラーが発生しました。");
  EXPECT_EQ(texts[2], "フォルダを登録できませんでした。");
  EXPECT_FALSE(fs::exists(site_.share / "cabinet0001" / "inner.txt"));

  // Permission denied by the FTP server: the server's reply.
  doc_->strServerDir = "/share/cabinet0002/locked";
  doc_->strCabinetRight = "Z";
  doc_->strCabinetPath = "cabinet0002";
  site_.prompter.Clear();
  WriteAll(site_.local / "f.txt", "f");
  doc_->SetLocalList();
  Select(doc_->ListView2, {"f.txt"});
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(site_.prompter.Texts(), std::vector<std::string>{"550 Not enough privileges.\r\n"});

  // The FTP server gone: the connection message.
  doc_->ImageCombo1->setCurrentIndex(0);
  doc_->ImageCombo1_Click();
  filedroptest::WaitIdle(*doc_);
  Open("総務課");
  site_.StopFtp();
  site_.prompter.Clear();
  Select(doc_->ListView2, {"f.txt"});
  doc_->Command2_Click();
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(site_.prompter.Texts()[0], "ＦＴＰ接続が確立していません。");
}

TEST_F(Transfer, RenameFilesAndFolders) {
  Open("総務課");
  WriteAll(site_.share / "cabinet0001" / "a.TXT", "a");
  WriteAll(site_.share / "cabinet0001" / "readme", "r");
  doc_->PUMSERVER_MakeFolder_Click();
  filedroptest::WaitIdle(*doc_);
  doc_->PUMSERVER_Refresh_Click();
  filedroptest::WaitIdle(*doc_);
  // True when the edit was refused (as the start's Cancel).
  auto start = [&](const std::string& text) {
    QTreeWidgetItem* item = Item(doc_->ListView1, text);
    doc_->ListView1->setCurrentItem(item);
    bool proceeded = false;
    doc_->ListView1_BeforeLabelEdit([&] { proceeded = true; });
    filedroptest::WaitIdle(*doc_);
    return !proceeded;
  };
  auto end = [&](const std::string& name, bool& reEdit) {
    const bool cancelled = doc_->ListView1_AfterLabelEdit(name, reEdit);
    filedroptest::WaitIdle(*doc_);
    return cancelled;
  };
  bool reEdit = false;
  // Forbidden characters, the own name, an extension change asked about.
  ASSERT_FALSE(start("a.TXT"));
  EXPECT_TRUE(end("a/b", reEdit));
  EXPECT_TRUE(reEdit);
  EXPECT_EQ(site_.prompter.Texts().back(),
            "ファイル名には次の文字は使えません。\r\n\r\n\\ / : , ; * ? \" < > |");
  EXPECT_TRUE(end("a.TXT", reEdit));
  EXPECT_FALSE(reEdit);
  EXPECT_EQ(site_.prompter.Texts().back(),
            "a.TXTの名前を変更できません。指定されたファイル名は既に存在します。別の名前を指定してください。");
  site_.prompter.Clear();
  EXPECT_FALSE(end("b.txt", reEdit));  // extensions compare in lower case
  EXPECT_TRUE(site_.prompter.Shown().empty());
  EXPECT_TRUE(fs::exists(site_.share / "cabinet0001" / "b.txt"));
  EXPECT_TRUE(Item(doc_->ListView1, "b.txt")->isSelected());
  ASSERT_FALSE(start("readme"));
  site_.prompter.Then(MsgAnswer::No);
  EXPECT_TRUE(end("readme2", reEdit));
  EXPECT_TRUE(reEdit);
  EXPECT_TRUE(fs::exists(site_.share / "cabinet0001" / "readme"));
  // A folder through the service, with the stamps read at the start; 51 characters refused.
  ASSERT_FALSE(start("新しいフォルダ"));
  EXPECT_EQ(doc_->strBeforeEdit.size(), 15u);
  EXPECT_TRUE(end(std::string(51, 'x'), reEdit));
  EXPECT_TRUE(reEdit);
  EXPECT_FALSE(end("会議資料", reEdit));
  EXPECT_TRUE(Item(doc_->ListView1, "会議資料"));
  // A rename the service refuses (the stamps changed since the start) is told.
  ASSERT_FALSE(start("会議資料"));
  doc_->strBeforeEdit = "20000101,000000";
  site_.prompter.Clear();
  EXPECT_FALSE(end("議事録", reEdit));
  EXPECT_EQ(site_.prompter.Texts(),
            std::vector<std::string>{"ERROR:FOLDER_changed\r\nフォルダ名の変更でエラーが発生しました。"});
  filedroptest::GrabMessage(site_.prompter.Shown()[0], "filedrop-folder-rename-refused");
  EXPECT_TRUE(Item(doc_->ListView1, "会議資料"));
  // With "W" a file may be renamed, a folder not; "R" nothing.
  doc_->strCabinetRight = "W";
  EXPECT_TRUE(start("会議資料"));
  EXPECT_FALSE(start("b.txt"));
  doc_->strCabinetRight = "R";
  EXPECT_TRUE(start("b.txt"));
  // Cabinets keep their names.
  doc_->cmdHostDirUP_Click();
  filedroptest::WaitIdle(*doc_);
  doc_->strCabinetRight = "Z";
  site_.prompter.Clear();
  EXPECT_TRUE(start("総務課"));
  EXPECT_EQ(site_.prompter.Texts(), std::vector<std::string>{"キャビネット名は変更できません。"});
}

TEST_F(Transfer, DropsBetweenPanesAndFromOutside) {
  WriteAll(site_.local / "mine.txt", "m");
  doc_->SetLocalList();
  Open("総務課");
  // A drag from the local list onto the server list uploads the local selection.
  Select(doc_->ListView2, {"mine.txt"});
  std::unique_ptr<QMimeData> own(doc_->DragData(2));
  EXPECT_EQ(doc_->strDragSource, "ListView2");
  EXPECT_TRUE(own->hasFormat(filedrop::kOwnDragType));
  ASSERT_EQ(own->urls().size(), 1);
  EXPECT_EQ(own->urls()[0].toLocalFile().toStdString(), (site_.local / "mine.txt").string());
  doc_->ListView1_OLEDragDrop(own.get(), 1);
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(ReadAll(site_.share / "cabinet0001" / "mine.txt"), "m");
  EXPECT_TRUE(doc_->strDragSource.empty());
  // Rows of another window of the tool carry that window's files: those are uploaded, never
  // this window's selection.
  WriteAll(site_.work / "theirs.txt", "t");
  QMimeData theirs;
  theirs.setData(filedrop::kOwnDragType, "2 1 1");
  theirs.setUrls({QUrl::fromLocalFile(QString::fromStdString((site_.work / "theirs.txt").string()))});
  fs::remove(site_.share / "cabinet0001" / "mine.txt");
  doc_->ListView1_OLEDragDrop(&theirs, 1);
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(ReadAll(site_.share / "cabinet0001" / "theirs.txt"), "t");
  EXPECT_FALSE(fs::exists(site_.share / "cabinet0001" / "mine.txt"));
  // Files offered by another program (file addresses only) are uploaded as they are.
  const fs::path outside = site_.work / "outside";
  fs::create_directories(outside / "tree");
  WriteAll(outside / "tree" / "in.txt", "in");
  WriteAll(outside / "loose.txt", "loose");
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "loose.txt").string())),
                 QUrl::fromLocalFile(QString::fromStdString((outside / "tree").string()))});
  site_.prompter.Then(MsgAnswer::Yes);
  doc_->ListView1_OLEDragDrop(&files, 1);
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(ReadAll(site_.share / "cabinet0001" / "loose.txt"), "loose");
  EXPECT_EQ(ReadAll(site_.share / "cabinet0001" / CodeOf("tree") / "in.txt"), "in");
  // A drag from the server list onto the local list downloads its selection.
  fs::remove(site_.local / "mine.txt");
  Select(doc_->ListView1, {"loose.txt"});
  std::unique_ptr<QMimeData> server(doc_->DragData(1));
  doc_->ListView2_OLEDragDrop(server.get(), 1);
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(ReadAll(site_.local / "loose.txt"), "loose");
  // Onto itself: nothing.
  std::unique_ptr<QMimeData> self(doc_->DragData(2));
  doc_->ListView2_OLEDragDrop(self.get(), 1);
  filedroptest::WaitIdle(*doc_);
  EXPECT_TRUE(doc_->strDragSource.empty());
  // Another program's files on the local list: copied, never over an existing item; moved.
  // A drag from the server list that ended elsewhere before (on the desktop, given up) does
  // not make them read as its rows.
  Select(doc_->ListView1, {"loose.txt"});
  std::unique_ptr<QMimeData> givenUp(doc_->DragData(1));
  WriteAll(site_.local / "loose.txt", "mine");
  doc_->ListView2_OLEDragDrop(&files, 1);
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(ReadAll(site_.local / "loose.txt"), "mine");
  EXPECT_EQ(ReadAll(site_.local / "tree" / "in.txt"), "in");
  EXPECT_TRUE(fs::exists(outside / "tree"));
  QMimeData move;
  move.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "loose.txt").string()))});
  fs::remove(site_.local / "loose.txt");
  doc_->ListView2_OLEDragDrop(&move, 2);
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(ReadAll(site_.local / "loose.txt"), "loose");
  EXPECT_FALSE(fs::exists(outside / "loose.txt"));
  EXPECT_TRUE(Item(doc_->ListView2, "loose.txt"));
  // Rows dropped at the cabinet list are refused with the drop's message.
  doc_->cmdHostDirUP_Click();
  filedroptest::WaitIdle(*doc_);
  site_.prompter.Clear();
  Select(doc_->ListView2, {"loose.txt"});
  std::unique_ptr<QMimeData> again(doc_->DragData(2));
  doc_->ListView1_OLEDragDrop(again.get(), 1);
  filedroptest::WaitIdle(*doc_);
  EXPECT_EQ(site_.prompter.Texts(),
            std::vector<std::string>{"キャビネット一覧上にファイルを登録する事はできません。"});
}

// A drop from another program with the move action is answered Copy, on either pane: the
// work runs on after the answer and may fail or skip an item, and a source program told
// "moved" removes its originals.
TEST_F(Transfer, ADropIsAnsweredCopyWhateverTheSourceProposed) {
  Open("総務課");
  const fs::path outside = site_.work / "outside";
  fs::create_directories(outside);
  WriteAll(outside / "taken.txt", "theirs");
  WriteAll(site_.local / "taken.txt", "mine");
  doc_->SetLocalList();
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "taken.txt").string()))});
  for (QWidget* pane : {static_cast<QWidget*>(doc_->ListView2), static_cast<QWidget*>(doc_->ListView1)}) {
    site_.prompter.Then(MsgAnswer::Yes);
    // As a drag arrives: it enters the pane, then is dropped.
    QWidget* viewport = static_cast<QAbstractScrollArea*>(pane)->viewport();
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(QPoint(5, 5), offered, &files, Qt::LeftButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(viewport, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), offered, &files, Qt::LeftButton, Qt::ShiftModifier);
    ASSERT_EQ(drop.proposedAction(), Qt::MoveAction);
    QCoreApplication::sendEvent(viewport, &drop);
    filedroptest::WaitIdle(*doc_);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
  }
  // The local pane skipped the item whose name it holds; the source keeps its only copy.
  EXPECT_EQ(ReadAll(site_.local / "taken.txt"), "mine");
  EXPECT_EQ(ReadAll(outside / "taken.txt"), "theirs");
}

}  // namespace

namespace {

// The folder shown was removed by someone else after it was listed: delete, upload, download
// and rename each say so with the server's reply and touch nothing (the login folder holds
// files of the same names).
TEST_F(Transfer, AFolderRemovedAfterItWasListedIsNamedAndNothingIsTouched) {
  const fs::path login = site_.share.parent_path();
  Open("総務課");
  doc_->PUMSERVER_MakeFolder_Click();
  filedroptest::WaitIdle(*doc_);
  const std::string code = CodeOf("新しいフォルダ");
  ASSERT_EQ(code.size(), 9u);
  WriteAll(site_.share / "cabinet0001" / code / "small.txt", "shown");
  Open("新しいフォルダ");
  ASSERT_TRUE(Item(doc_->ListView1, "small.txt"));
  for (const char* n : {"small.txt", "memo.txt"}) {
    WriteAll(login / n, "login");
    WriteAll(site_.local / n, "local");
  }
  doc_->SetLocalList();
  fs::remove_all(site_.share / "cabinet0001" / code);
  const std::string message =
      "共有書庫/総務課/新しいフォルダ\r\n550 No such file or directory.\r\n"
      "このフォルダを開けませんでした。\r\nファイルは変更されていません。";
  const std::vector<std::pair<const char*, std::function<void()>>> commands = {
      {"delete",
       [&] {
         Select(doc_->ListView1, {"small.txt"});
         site_.prompter.Then(MsgAnswer::Ok);
         doc_->PUMSERVER_Delete_Click();
       }},
      {"upload",
       [&] {
         Select(doc_->ListView2, {"memo.txt"});
         doc_->Command2_Click();
       }},
      {"download",
       [&] {
         Select(doc_->ListView1, {"small.txt"});
         doc_->Command3_Click();
       }},
  };
  for (const auto& [what, command] : commands) {
    SCOPED_TRACE(what);
    // The pane as it was listed (a delete lists it again afterwards).
    if (!Item(doc_->ListView1, "small.txt")) {
      auto* row = new QTreeWidgetItem(doc_->ListView1, QStringList{"small.txt"});
      row->setData(0, filedrop::kKeyRole, "Fsmall.txt");
    }
    site_.prompter.Clear();
    command();
    filedroptest::WaitIdle(*doc_);
    const auto texts = site_.prompter.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), message);
    EXPECT_EQ(site_.prompter.Shown().back().title, "グループウェア - 共有書庫");
    for (const char* n : {"small.txt", "memo.txt"}) {
      EXPECT_EQ(ReadAll(login / n), "login") << n;
      EXPECT_EQ(ReadAll(site_.local / n), "local") << n;
    }
  }
  filedroptest::GrabMessage(site_.prompter.Shown().back(), "filedrop-folder-gone");
}

// A new folder the service does not make (the name was taken meanwhile) is told.
TEST_F(Transfer, ANewFolderTheServiceRefusesIsTold) {
  Open("総務課");
  ASSERT_FALSE(docs::GetRequestData(doc_->strHostName, doc_->strRequestASP,
                                    filedrop::CreateFolderQuery("0001", "", docs::UrlEncode("新しいフォルダ")), "")
                   .empty());
  site_.prompter.Clear();
  doc_->PUMSERVER_MakeFolder_Click();
  filedroptest::WaitIdle(*doc_);
  ASSERT_EQ(site_.prompter.Shown().size(), 1u);
  EXPECT_EQ(site_.prompter.Shown()[0].text,
            "ERROR:FOLDER_duplication\r\nフォルダの作成でエラーが発生しました。");
  filedroptest::GrabMessage(site_.prompter.Shown()[0], "filedrop-new-folder-refused");
}

}  // namespace
