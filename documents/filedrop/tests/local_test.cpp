/*
 * Drives the local side of the document window against real files in the site's local folder. A
 * test lays out files, calls SetLocalList so that ListView2 shows them, then calls the window's
 * handlers directly instead of sending mouse events, and compares the rows, the document's fields
 * and the disk. Questions are answered by replies queued in site_.prompter beforehand. Programs
 * started from the list leave their arguments in a log file that the test waits for. The last test
 * turns to the server list's menu and the back link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QMenu>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTreeWidget>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "documents/filedrop/userdocument1.h"
#include "fixture.h"
#include "platform/shell/shell.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using filedrop::UserDocument1;
using filedroptest::ReadAll;
using filedroptest::WriteAll;
using host::MsgAnswer;

namespace {


// Waits until a started program has written its file (never a fixed wait).
bool WaitForFile(const fs::path& p) {
  // An empty file counts as not yet written, so a program that has only created its output keeps
  // the wait going. The limit is 60 seconds, after which the caller's assertion decides.
  return testsupport::WaitUntil(
      [&] {
        std::error_code ec;
        return fs::exists(p, ec) && fs::file_size(p, ec) > 0;
      },
      std::chrono::seconds(60));
}

class Local : public filedroptest::DocumentTest {
 protected:
  using DocumentTest::Item;
  // Looks in ListView2 only. The using line keeps the two-argument base version visible, which
  // this overload would otherwise hide.
  QTreeWidgetItem* Item(const std::string& text) { return Item(doc_->ListView2, text); }
  // Puts the list in the state a real click leaves, with one row selected and current, before
  // calling the handler. A missing row fails the test but returns only from this function, so the
  // caller carries on.
  void Click(const std::string& text) {
    QTreeWidgetItem* item = Item(text);
    ASSERT_TRUE(item) << text;
    doc_->ListView2->clearSelection();
    item->setSelected(true);
    doc_->ListView2->setCurrentItem(item);
    doc_->ListView2_ItemClick(item);
  }
  // Gives the first column in displayed order, so comparing the result checks sorting as well as
  // content.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (int i = 0; i < doc_->ListView2->topLevelItemCount(); ++i) {
      out.push_back(doc_->ListView2->topLevelItem(i)->text(0).toStdString());
    }
    return out;
  }
};

TEST_F(Local, NavigationAndSort) {
  fs::create_directories(site_.local / "資料 A" / "sub 'q'");
  std::ofstream(site_.local / "資料 A" / "sub 'q'" / "x.txt") << "x";
  doc_->SetLocalList();
  // The combo's entry count at the starting folder. Each level opened adds one entry, so two
  // levels down it must be tops + 2, and going up must bring it back.
  const int tops = doc_->ImageCombo2->count();
  Click("資料 A");
  doc_->ListView2_DblClick();
  EXPECT_EQ(doc_->strLocalDir, (site_.local / "資料 A").string());
  EXPECT_EQ(Texts(), std::vector<std::string>{"sub 'q'"});
  Click("sub 'q'");
  doc_->ListView2_DblClick();
  EXPECT_EQ(Texts(), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(doc_->ImageCombo2->count(), tops + 2);
  // The opened levels sit directly under the top entry at index 0: the first folder is at 1 and
  // its subfolder at 2.
  EXPECT_EQ(doc_->ImageCombo2->currentIndex(), 2);
  EXPECT_EQ(doc_->ImageCombo2->currentText().trimmed().toStdString(), "sub 'q'");
  // Up: the parent level, the lower one gone; up again: the top entry.
  doc_->cmdLocalDirUP_Click();
  EXPECT_EQ(doc_->strLocalDir, (site_.local / "資料 A").string());
  EXPECT_EQ(doc_->ImageCombo2->count(), tops + 1);
  doc_->cmdLocalDirUP_Click();
  EXPECT_EQ(doc_->strLocalDir, site_.local.string());
  EXPECT_EQ(doc_->ImageCombo2->count(), tops);
  // On a top entry the button only moves the focus.
  doc_->cmdLocalDirUP_Click();
  EXPECT_EQ(doc_->strLocalDir, site_.local.string());
  EXPECT_EQ(doc_->lngFocusPane, 0);
  // Picking the top entry removes the levels under it.
  Click("資料 A");
  doc_->ListView2_DblClick();
  doc_->ImageCombo2->setCurrentIndex(0);
  doc_->ImageCombo2_Click();
  EXPECT_EQ(doc_->ImageCombo2->count(), tops);
  // A double click that follows the popup menu opens nothing.
  Click("資料 A");
  // The flag works for one double click: the handler opens nothing and resets it, so the folder
  // stays the same and the next double click counts again.
  doc_->flgLocalPopupShown = true;
  doc_->ListView2_DblClick();
  EXPECT_EQ(doc_->strLocalDir, site_.local.string());
  EXPECT_FALSE(doc_->flgLocalPopupShown);

  // Column sort: each click flips the order; a refresh keeps it.
  for (const char* n : {"b.txt", "a.txt", "c.txt"}) std::ofstream(site_.local / n) << n;
  doc_->SetLocalList();
  // The first click sorts ascending, which puts the folder after the three files; the second gives
  // the exact reverse, with the folder in front.
  doc_->ListView2_ColumnClick(0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "資料 A"}));
  doc_->ListView2_ColumnClick(0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"資料 A", "c.txt", "b.txt", "a.txt"}));
  doc_->PUM1_Reflesh_Click();
  EXPECT_EQ(Texts().front(), "資料 A");
}

// Shows which program is started for each kind of row, and with which arguments, by letting a
// script record its own command line.
TEST_F(Local, OpeningStartsProgramsWithArgumentVectors) {
  const fs::path log = site_.work / "args.txt";
  const fs::path recorder = site_.work / "record args.sh";
  // The script prints its own path and then each argument in brackets on a line of its own, so a
  // split argument would show up as two lines. It writes to tmp-args and renames that to the log
  // at the end, so WaitForFile never sees half a list.
  std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done > '"
                          << (site_.work / "tmp-args").string() << "'\nmv '"
                          << (site_.work / "tmp-args").string() << "' '" << log.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  // A program file in the folder is started itself.
  fs::copy_file(recorder, site_.local / "tool");
  fs::permissions(site_.local / "tool", fs::perms::owner_all);
  // Holds a space, a semicolon and both kinds of quote, which a shell would split or interpret.
  // The name arrives whole only if it is passed on as a single argument.
  const std::string odd = "a b;'c\".txt";
  std::ofstream(site_.local / odd) << "data";
  fs::create_symlink(site_.local / odd, site_.local / "link.txt");
  // The script's path contains a space too, so the command quotes it; %f marks where the file's
  // path goes.
  site_.provider.commands["TXT"] = "\"" + recorder.string() + "\" --open %f";
  doc_->SetLocalList();

  Click("tool");
  doc_->ListView2_DblClick();
  ASSERT_TRUE(WaitForFile(log));
  // Only the program's own path is logged: the file is run with no arguments.
  EXPECT_EQ(ReadAll(log), "[" + (site_.local / "tool").string() + "]\n");
  // The log has to go before the next start, or WaitForFile would return at once with the previous
  // program's output.
  fs::remove(log);

  // Any other file: its type's command, the name as one argument whatever it holds.
  Click(odd);
  doc_->ListView2_DblClick();
  ASSERT_TRUE(WaitForFile(log));
  EXPECT_EQ(ReadAll(log), "[" + recorder.string() + "]\n[--open]\n[" + (site_.local / odd).string() + "]\n");
  fs::remove(log);

  // A link is followed to its target.
  Click("link.txt");
  doc_->ListView2_DblClick();
  ASSERT_TRUE(WaitForFile(log));
  // The logged path is that of the target, not of link.txt.
  EXPECT_EQ(ReadAll(log), "[" + recorder.string() + "]\n[--open]\n[" + (site_.local / odd).string() + "]\n");
  fs::remove(log);

  // Desktop entries: an application starts its Exec line, a link opens its target.
  std::ofstream(site_.local / "app.desktop")
      << "[Desktop Entry]\nType=Application\nName=x\nExec=\"" << recorder.string() << "\" --app %f\n";
  // The path is put into the URL as it is, without percent-encoding, and the name with spaces and
  // quotes must still reach the TXT command unchanged.
  std::ofstream(site_.local / "doc.desktop")
      << "[Desktop Entry]\nType=Link\nName=y\nURL=file://" << (site_.local / odd).string() << "\n";
  doc_->SetLocalList();
  Click("app.desktop");
  doc_->ListView2_DblClick();
  ASSERT_TRUE(WaitForFile(log));
  // No file is passed to an application entry, so its %f leaves no argument behind, not even an
  // empty one.
  EXPECT_EQ(ReadAll(log), "[" + recorder.string() + "]\n[--app]\n");
  fs::remove(log);
  Click("doc.desktop");
  doc_->ListView2_DblClick();
  ASSERT_TRUE(WaitForFile(log));
  EXPECT_EQ(ReadAll(log), "[" + recorder.string() + "]\n[--open]\n[" + (site_.local / odd).string() + "]\n");
  // Without starting anything: %U is replaced by the file as one argument although its path has a
  // space. In the next line %i itself does not survive and the file is still the last argument. An
  // empty command gives an empty vector.
  EXPECT_EQ(shell::CommandFor("app --x %U", "/p q"), (std::vector<std::string>{"app", "--x", "/p q"}));
  EXPECT_EQ(shell::CommandFor("\"my app\" %i", "/f"), (std::vector<std::string>{"my app", "/f"}));
  EXPECT_TRUE(shell::CommandFor("", "/f").empty());
}

// Runs label edits through the handler one after another in the same folder and checks at the end
// that neither the other file nor the folder was overwritten.
TEST_F(Local, RenameNeverReplaces) {
  std::ofstream(site_.local / "a.txt") << "a";
  std::ofstream(site_.local / "b.txt") << "b";
  fs::create_directory(site_.local / "folder.txt");
  doc_->SetLocalList();
  bool reEdit = false;
  // cancelled is the handler's return value and reEdit its output flag, which asks for the label
  // to be edited again. An empty message means that no box may appear.
  struct Case {
    std::string from, to;
    std::vector<MsgAnswer> answers;
    bool cancelled, reEdit;
    std::string message;
  };
  // The order matters: the first five cases must leave a.txt in place, since the next one clicks
  // it again, and only the last really renames it. That last case changes nothing but capitals, so
  // the extension question must not come up.
  const std::vector<Case> cases = {
      {"a.txt", "   ", {}, true, true, ""},
      {"a.txt", "x\"y.txt", {}, true, true,
       "ファイル名には次の文字は使えません。\r\n\r\n\\ / : , ; * ? \" < > |"},
      {"a.txt", "b.txt", {}, true, false,
       "a.txtの名前を変更できません。指定されたファイル名は既に存在します。別の名前を指定してください。"},
      {"a.txt", "a.doc", {MsgAnswer::No}, true, true,
       "拡張子を変更するとファイルが使えなくなる可能性があります。\r\n\r\n変更しますか？"},
      // A folder of that name is not caught by the checks; the rename still never replaces it.
      {"a.txt", "folder.txt", {}, false, false, ""},
      {"a.txt", "A.TXT", {}, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    // Drops the boxes and answers of the previous case, so that Shown and Texts cover this one
    // alone.
    site_.prompter.Clear();
    for (MsgAnswer a : c.answers) site_.prompter.Then(a);
    Click(c.from);
    // No label editor is opened here, so the old name is set by hand before the handler is called.
    doc_->strBeforeEdit = c.from;
    EXPECT_EQ(doc_->ListView2_AfterLabelEdit(c.to, reEdit), c.cancelled);
    // reEdit lives outside the loop and is still true after the a.doc case, so the folder.txt case
    // passes only if the handler sets it to false itself.
    EXPECT_EQ(reEdit, c.reEdit);
    if (c.message.empty()) {
      EXPECT_TRUE(site_.prompter.Shown().empty());
    } else {
      EXPECT_EQ(site_.prompter.Texts(), std::vector<std::string>{c.message});
    }
  }
  EXPECT_TRUE(fs::is_directory(site_.local / "folder.txt"));
  EXPECT_EQ(ReadAll(site_.local / "A.TXT"), "a");
  EXPECT_EQ(ReadAll(site_.local / "b.txt"), "b");
  EXPECT_TRUE(Item("A.TXT")->isSelected());
}

// Deletes three selected items in one go: one is refused, one is read-only and needs a second yes,
// and one is a folder tree that contains a link to a folder outside it.
TEST_F(Local, DeleteAsksForEachItemAndForReadOnlyFiles) {
  std::ofstream(site_.local / "keep.txt") << "k";
  std::ofstream(site_.local / "ro.txt") << "r";
  fs::permissions(site_.local / "ro.txt", fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directories(site_.local / "tree" / "deep");
  std::ofstream(site_.local / "tree" / "deep" / "f") << "f";
  fs::create_directories(site_.work / "elsewhere");
  std::ofstream(site_.work / "elsewhere" / "precious") << "p";
  // If deletion followed this link, the file in elsewhere would be lost.
  fs::create_directory_symlink(site_.work / "elsewhere", site_.local / "tree" / "link");
  doc_->SetLocalList();
  for (const char* n : {"keep.txt", "ro.txt", "tree"}) Item(n)->setSelected(true);
  // The rows in list order: tree (folders first), then the files in the folder's order.
  std::vector<std::string> order;
  // The prompter hands out its answers in sequence, and the order in which the folder lists its
  // files is not fixed. The answers are therefore queued in the order the rows are shown.
  for (const std::string& t : Texts()) {
    if (t == "keep.txt" || t == "ro.txt" || t == "tree") order.push_back(t);
  }
  for (const std::string& t : order) {
    if (t == "keep.txt") site_.prompter.Then(MsgAnswer::No);
    // The first yes is for the deletion, the second for the read-only question. The tree gets one
    // yes for everything in it.
    if (t == "ro.txt") site_.prompter.Then(MsgAnswer::Yes).Then(MsgAnswer::Yes);
    if (t == "tree") site_.prompter.Then(MsgAnswer::Yes);
  }
  // Button 12 acts on the pane that has the focus, and 2 stands for the local list.
  doc_->lngFocusPane = 2;
  doc_->Toolbar1_ButtonClick(12);
  // All four queued answers must be used up: one for keep.txt, two for ro.txt and one for the
  // tree.
  EXPECT_EQ(site_.prompter.Pending(), 0u);
  EXPECT_TRUE(fs::exists(site_.local / "keep.txt"));
  EXPECT_FALSE(fs::exists(site_.local / "ro.txt"));
  EXPECT_FALSE(fs::exists(site_.local / "tree"));
  // The link inside the tree went, not what it pointed to.
  EXPECT_EQ(ReadAll(site_.work / "elsewhere" / "precious"), "p");
  EXPECT_EQ(Texts(), std::vector<std::string>{"keep.txt"});
  bool askedReadOnly = false;
  for (const auto& m : site_.prompter.Shown()) {
    askedReadOnly |= m.text == "読み取り専用の設定がされています。\r\n削除しますか？";
  }
  EXPECT_TRUE(askedReadOnly);
}

TEST_F(Local, DragSourceAndToolbarState) {
  std::ofstream(site_.local / "f.txt") << "f";
  fs::create_directory(site_.local / "dir");
  doc_->SetLocalList();
  Item("f.txt")->setSelected(true);
  Item("dir")->setSelected(true);
  // The caller owns the returned data, hence the unique_ptr.
  std::unique_ptr<QMimeData> data(doc_->DragData(2));
  ASSERT_EQ(data->urls().size(), 1);  // folders never go into the file list
  EXPECT_EQ(data->urls()[0].toLocalFile().toStdString(), (site_.local / "f.txt").string());
  EXPECT_TRUE(data->hasText());
  EXPECT_EQ(doc_->strDragSource, "ListView2");

  auto on = [&](int i) { return doc_->buttons[i]->isEnabled(); };
  struct Case {
    long pane;
    std::string serverDir, right;
    bool serverSelected, localSelected;
    std::vector<int> enabled;  // of 1, 3, 4, 6, 7, 12, 14
  };
  // Buttons 3 and 4 are on throughout. In the server pane a selection turns on 6 at the root, and
  // 1 and 12 as well once inside a cabinet. In the local pane 14 needs no selection, while 7 and
  // 12 do.
  const std::vector<Case> cases = {
      {0, "/share", "Z", true, true, {3, 4}},
      {1, "/share", "Z", true, false, {3, 4, 6}},
      {1, "/share/cabinet0001", "Z", true, false, {1, 3, 4, 6, 12}},
      {2, "/share/cabinet0001", "Z", false, false, {3, 4, 14}},
      {2, "/share/cabinet0001", "Z", false, true, {3, 4, 7, 12, 14}},
  };
  for (const Case& c : cases) {
    doc_->strServerDir = c.serverDir;
    doc_->strCabinetRight = c.right;
    doc_->ListView1->clearSelection();
    doc_->ListView2->clearSelection();
    // Setting strServerDir does not list anything, so the rows are still those from start-up; any
    // row will do as a selection.
    if (c.serverSelected && doc_->ListView1->topLevelItemCount()) doc_->ListView1->topLevelItem(0)->setSelected(true);
    if (c.localSelected) Item("f.txt")->setSelected(true);
    doc_->lngFocusPane = c.pane;
    doc_->SetToolbarState();
    std::vector<int> enabled;
    for (int i : {1, 3, 4, 6, 7, 12, 14}) {
      if (on(i)) enabled.push_back(i);
    }
    EXPECT_EQ(enabled, c.enabled) << c.pane << " " << c.serverDir;
  }
}

TEST_F(Local, PropertiesOfAFileAFolderAndTheCurrentFolder) {
  // 1,572,864 bytes is 1.5 times 1024 times 1024, which the sheet must show as 1.5 MB.
  std::ofstream(site_.local / "報告.txt") << std::string(1572864, 'x');
  fs::create_directories(site_.local / "箱" / "a");
  fs::create_directories(site_.local / "箱" / "b");
  // Three files of two bytes make the 6 bytes expected below, which round up to 1 KB.
  for (const char* n : {"1", "2", "3"}) std::ofstream(site_.local / "箱" / n) << "12";
  doc_->SetLocalList();
  std::map<std::string, std::string> shown;
  // Takes the place of the modal loop, so the call returns at once. The fields are copied by
  // object name while the dialog still exists, and the checks after each call read the copy.
  doc_->showModal = [&](QDialog& d) {
    shown.clear();
    for (QLineEdit* e : d.findChildren<QLineEdit*>()) {
      shown[e->objectName().toStdString()] = e->text().toStdString();
    }
    for (QLabel* l : d.findChildren<QLabel*>()) {
      // Labels without a name are left out, as they would all land under the same empty key.
      if (!l->objectName().isEmpty()) shown[l->objectName().toStdString()] = l->text().toStdString();
    }
    EXPECT_EQ(d.windowTitle().toStdString(), "ｵﾌﾟｼｮﾝ");
    filedroptest::Grab(d, "filedrop-properties");
  };
  Click("報告.txt");
  doc_->Toolbar1_ButtonClick(14);
  EXPECT_EQ(shown["Text1_0"], "報告.txt");
  EXPECT_EQ(shown["Text1_1"], "テキスト文書");
  EXPECT_EQ(shown["Label1_0"], "ファイルの種類：");
  EXPECT_EQ(shown["Label1_1"], "");
  EXPECT_EQ(shown["Text1_3"], site_.local.string());
  EXPECT_EQ(shown["Text1_4"], "1.5 MB (1,572,864 バイト)");
  EXPECT_EQ(shown["Text1_5"], "");
  EXPECT_EQ(shown["Text1_7"].size(), 19u);
  Click("箱");
  doc_->PUM1_Property_Click();
  EXPECT_EQ(shown["Label1_0"], "種類：");
  EXPECT_EQ(shown["Text1_1"], "ファイル フォルダ");
  EXPECT_EQ(shown["Text1_4"], "1 KB (6 バイト)");
  // The two subfolders count, the folder itself does not.
  EXPECT_EQ(shown["Text1_5"], "ﾌｧｲﾙ数：3 ﾌｫﾙﾀﾞ数：2");
  // A click on no row: the current folder itself.
  doc_->strLocalSelItem.clear();
  doc_->PUM1_Property_Click();
  EXPECT_EQ(shown["Text1_0"], site_.local.filename().string());
  EXPECT_EQ(shown["Text1_3"], site_.local.parent_path().string());
}

TEST_F(Local, ServerMenuAndBackLink) {
  // Gives two characters, visible and then enabled, so "v-" is an entry that is shown but greyed.
  // Checks that take only the first character leave the enabled state open.
  auto visibleEnabled = [&](const char* name) {
    QAction* a = doc_->PUMSERVER_Top->findChild<QAction*>(name);
    return std::string(a->isVisible() ? "v" : "-") + (a->isEnabled() ? "e" : "-");
  };
  doc_->PrepareServerMenu();  // the cabinet list: refresh only
  EXPECT_EQ(visibleEnabled("PUMSERVER_Delete").substr(0, 1), "-");
  EXPECT_EQ(visibleEnabled("PUMSERVER_MakeFolder").substr(0, 1), "-");
  // Written straight into the share before the cabinet is opened, so that its listing has a row to
  // select.
  std::ofstream(site_.share / "cabinet0002" / "f.txt") << "f";
  doc_->ListView1_ItemClick(doc_->ListView1->topLevelItem(1));  // 企画課, right W
  doc_->ListView1_DblClick();
  // The double click only starts the listing; the rows are there once the document is idle again.
  filedroptest::WaitIdle(*doc_);
  doc_->ListView1->topLevelItem(0)->setSelected(true);
  doc_->PrepareServerMenu();
  EXPECT_EQ(visibleEnabled("PUMSERVER_Delete"), "ve");
  EXPECT_EQ(visibleEnabled("PUMSERVER_Rename"), "ve");
  EXPECT_EQ(visibleEnabled("PUMSERVER_MakeFolder").substr(0, 1), "-");
  // Overrides the right on the document and builds the menu again. Under W Delete was enabled,
  // under R it stays visible but disabled, and Z also brings up MakeFolder.
  doc_->strCabinetRight = "R";
  doc_->PrepareServerMenu();
  EXPECT_EQ(visibleEnabled("PUMSERVER_Delete"), "v-");
  doc_->strCabinetRight = "Z";
  doc_->PrepareServerMenu();
  EXPECT_EQ(visibleEnabled("PUMSERVER_MakeFolder"), "ve");

  host::RecordingNavigator nav;
  browser_->SetNavigator(&nav);
  // Button value 2 must open nothing; only 1 follows the link, into the frame named main.
  doc_->Label4_MouseDown(2);
  EXPECT_TRUE(nav.opened.empty());
  doc_->Label4_MouseDown(1);
  ASSERT_EQ(nav.opened.size(), 1u);
  EXPECT_EQ(nav.opened[0].first,
            "http://127.0.0.1:" + std::to_string(site_.HttpPort()) + "/folder/folder_base.asp");
  EXPECT_EQ(nav.opened[0].second, "main");
  // nav is a local object, so the browser host must let go of it before the test returns.
  browser_->SetNavigator(nullptr);
}

}  // namespace
