// The transfer engine on its own: the recursive commands against the cabinet service and the
// FTP server, with a scripted interface in place of the window.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "documents/filedrop/engine.h"
#include "documents/filedrop/rules.h"
#include "fixture.h"

namespace fs = std::filesystem;
using filedrop::TransferEngine;
using filedrop::TransferEvent;
using filedroptest::ReadAll;
using filedroptest::WriteAll;
using host::MsgAnswer;

namespace {

class ScriptedUi : public filedrop::TransferUi {
 public:
  int DuplicateFolder(const std::string& name) override {
    asked.push_back(name);
    const int a = duplicateAnswers.empty() ? -1 : duplicateAnswers.front();
    if (!duplicateAnswers.empty()) duplicateAnswers.pop_front();
    return a;
  }
  MsgAnswer Message(const std::string& text, host::MsgButtons, host::MsgIcon,
                    const std::string&) override {
    messages.push_back(text);
    const MsgAnswer a = answers.empty() ? MsgAnswer::Ok : answers.front();
    if (!answers.empty()) answers.pop_front();
    return a;
  }
  void InetError(int error, const std::string&) override { errors.push_back(error); }
  void Progress(const TransferEvent& e) override { events.push_back(e); }

  std::deque<int> duplicateAnswers;
  std::deque<MsgAnswer> answers;
  std::vector<std::string> asked, messages;
  std::vector<int> errors;
  std::vector<TransferEvent> events;
};

class Engine : public filedroptest::DocumentTest {
 protected:
  filedrop::TransferSite SiteOf() {
    filedrop::TransferSite s;
    s.hostName = doc_->strHostName;
    s.requestASP = doc_->strRequestASP;
    s.cabinetPath = "cabinet0001";
    s.ftp.port = site_.FtpPort();
    return s;
  }
  std::string CodeOf(TransferEngine& e, const std::string& name, const std::string& parent = "") {
    std::vector<std::vector<std::string>> rows;
    const std::string where = "&open_cab_cd=0001&open_fol_cd=" + (parent.empty() ? "" : parent.substr(4));
    filedrop::PagedRows([&](const std::string& q) { return e.Request(q); }, "ReqNo=33" + where,
                        "ReqNo=43" + where, 2, rows);
    for (auto& r : rows) {
      if (r[1] == name) return r[0];
    }
    return "";
  }
};

TEST_F(Engine, RecursiveCommandsThroughTheInterface) {
  const fs::path tree = site_.local / "議事録";
  fs::create_directories(tree / "第1回");
  fs::create_directories(tree / "空");
  WriteAll(tree / "a.txt", "hello");
  const std::string big(3 * 1024 * 1024, 'b');
  WriteAll(tree / "big.bin", big);
  WriteAll(tree / "第1回" / "メモ.txt", "memo");

  ScriptedUi ui;
  TransferEngine engine(SiteOf(), ui);
  const std::string cabinet = "/share/cabinet0001";
  ui.answers = {MsgAnswer::Yes};  // the folder question
  EXPECT_EQ(engine.Upload({{tree.string(), "議事録", true}}, false, cabinet, ""),
            TransferEngine::Outcome::kDone);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].substr(0, 30), std::string("フォルダを保存します。").substr(0, 30));
  const std::string top = CodeOf(engine, "議事録");
  ASSERT_EQ(top.size(), 9u);
  const std::string first = CodeOf(engine, "第1回", top);
  ASSERT_EQ(first.size(), 9u);
  EXPECT_EQ(CodeOf(engine, "空", top).size(), 9u);
  const fs::path remote = site_.share / "cabinet0001" / top;
  EXPECT_EQ(ReadAll(remote / "a.txt"), "hello");
  EXPECT_TRUE(ReadAll(remote / "big.bin") == big);
  EXPECT_EQ(ReadAll(remote / first / "メモ.txt"), "memo");
  // Progress within the big file and the folder's end.
  bool within = false, folderDone = false;
  for (const TransferEvent& e : ui.events) {
    if (e.kind == TransferEvent::kBytes && e.done > 0 && e.done < e.total) within = true;
    if (e.kind == TransferEvent::kFolderDone) folderDone = true;
  }
  EXPECT_TRUE(within);
  EXPECT_TRUE(folderDone);

  // The same tree again: the duplicate question, answered with cancel, sends nothing.
  ui.messages.clear();
  ui.answers = {MsgAnswer::Yes};
  ui.duplicateAnswers = {0};
  WriteAll(tree / "new.txt", "new");
  engine.Upload({{tree.string(), "議事録", true}}, false, cabinet, "");
  EXPECT_EQ(ui.asked, std::vector<std::string>{"議事録"});
  EXPECT_FALSE(fs::exists(remote / "new.txt"));
  // Answered with yes, the tree is merged.
  ui.answers = {MsgAnswer::Yes};
  ui.duplicateAnswers = {1, 1};
  engine.Upload({{tree.string(), "議事録", true}}, false, cabinet, "");
  EXPECT_EQ(ReadAll(remote / "new.txt"), "new");

  // Down into another local folder, whole.
  const fs::path other = site_.work / "other";
  fs::create_directories(other);
  EXPECT_EQ(engine.Download({{"a.txt", "a.txt", false}}, cabinet + "/" + top, other.string()),
            TransferEngine::Outcome::kDone);
  EXPECT_EQ(ReadAll(other / "a.txt"), "hello");
  engine.Download({{top, "議事録", true}}, cabinet, other.string());
  EXPECT_TRUE(ReadAll(other / "議事録" / "big.bin") == big);
  EXPECT_EQ(ReadAll(other / "議事録" / "第1回" / "メモ.txt"), "memo");
  EXPECT_TRUE(fs::is_directory(other / "議事録" / "空"));

  // Deleted through the service, children first.
  ui.messages.clear();
  engine.Delete({{top, "", true}}, cabinet, "");
  EXPECT_TRUE(ui.messages.empty()) << testing::PrintToString(ui.messages);
  EXPECT_EQ(CodeOf(engine, "議事録"), "");
  EXPECT_FALSE(fs::exists(remote));

  // A file that cannot be deleted reports the FTP failure.
  engine.Delete({{"missing.txt", "", false}}, cabinet, "");
  EXPECT_EQ(ui.errors, std::vector<int>{inet::kErrExtended});
}

}  // namespace
