// The organisation commands: the requests each sends, what the server's tables hold
// afterwards, the messages and the redraws.
#include "documents/common/failures.h"
#include "documents/orgchart/tests/chartkit.h"

namespace charttest {
namespace {

using Strings = std::vector<std::string>;
class CommandsTest : public ChartTest {};

TEST_P(CommandsTest, MoveTransferAndAddAUser) {
  auto& doc = Open();
  // Move (mode 1) u001 from 0001 to 0002: two reads, 207, a read of the user's memberships
  // (the new one must be the bare one 207 made, the old one as read), 209, 208 with the old
  // values.
  ClearLog();
  doc.pubFlgCutmode = 1;
  EXPECT_EQ(doc.ChangeMember("u001", "0002", "G0001"), 0);
  EXPECT_EQ(ReqNos(), (Strings{"104", "104", "207", "108", "209", "208"}));
  EXPECT_EQ(ParamOf(Query("104", 0), "Group_cd"), "0002");
  EXPECT_EQ(ParamOf(Query("104", 1), "Group_cd"), "0001");
  EXPECT_EQ(Query("207"), "ReqNo=207&DBFlg=0&Group_cd=0002&User_cd=u001");
  EXPECT_EQ(ParamOf(Query("108"), "User_cd"), "u001");
  EXPECT_EQ(Query("209"), "ReqNo=209&DBFlg=0&Group_cd=0001&User_cd=u001");
  EXPECT_EQ(Query("208"),
            "ReqNo=208&DBFlg=0&Group_cd=0002&User_cd=u001&Primary=1&Post_cd=&ST_Ymd=20010401"
            "&ED_Ymd=99999999");
  EXPECT_EQ(Memberships("u001"), (Strings{"0002 1 20010401 99999999 "}));
  EXPECT_TRUE(prompter_.Shown().empty());

  // Transfer (mode 2) u005 from 0002 to 0003: the old membership ends yesterday, the new one
  // starts today with the old end date.
  ClearLog();
  doc.pubFlgCutmode = 2;
  EXPECT_EQ(doc.ChangeMember("u005", "0003", "G0002"), 0);
  EXPECT_EQ(ReqNos(), (Strings{"104", "104", "207", "108", "208", "208"}));
  EXPECT_EQ(Memberships("u005"), (Strings{"0002 1 20200101 " + yesterday_ + " ",
                                          "0003 1 " + today_ + " 99999999 "}));

  // Add (mode 0, from the user list): one read, 207, and the read that shows the membership
  // is the bare one 207 made; not primary, from today.
  ClearLog();
  doc.pubFlgCutmode = 0;
  EXPECT_EQ(doc.ChangeMember("u004", "0002", ""), 0);
  EXPECT_EQ(ReqNos(), (Strings{"104", "207", "108"}));
  // The server dates the new membership by its own clock.
  const std::string added = Memberships("u004")[1];
  EXPECT_EQ(added.substr(0, 7), "0002 0 ") << added;
  EXPECT_PRED2(testsupport::IsTodaySince, added.substr(7, 8), today_);
  EXPECT_EQ(added.substr(15), " 99999999 ") << added;

  // Transfer of that membership, which started today: there is no history to keep, so the old
  // membership is removed instead of ending before it began.
  ClearLog();
  doc.pubFlgCutmode = 2;
  EXPECT_EQ(doc.ChangeMember("u004", "0003", "G0002"), 0);
  EXPECT_EQ(ReqNos(), (Strings{"104", "104", "207", "108", "209", "208"}));
  const Strings after = Memberships("u004");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], "0003 0 " + today_ + " 99999999 ");
  EXPECT_TRUE(prompter_.Shown().empty());
}

TEST_P(CommandsTest, ChangeMemberRefusals) {
  auto& doc = Open();
  // Already in the target section (also through a membership not valid today).
  ClearLog();
  doc.pubFlgCutmode = 0;
  EXPECT_EQ(doc.ChangeMember("u002", "0001", ""), -1);
  EXPECT_EQ(ReqNos(), (Strings{"104"}));
  ASSERT_EQ(prompter_.Shown().size(), 1u);
  EXPECT_EQ(prompter_.Shown()[0].text, "ユーザー「伊藤 花子」は、既にこのグループに所属しています。");
  EXPECT_EQ(prompter_.Shown()[0].icon, host::MsgIcon::Exclamation);
  EXPECT_EQ(prompter_.Shown()[0].title, "所属情報");
  // The valid-today filter of the list does not hide it from the check.
  ClearLog();
  doc.flgDispinvalidUser = "1";
  EXPECT_EQ(doc.ChangeMember("u002", "0001", ""), -1);
  EXPECT_EQ(ReqNos(), (Strings{"104"}));
  doc.flgDispinvalidUser = "0";

  // A move whose source section does not hold the user stops before any change.
  ClearLog();
  doc.pubFlgCutmode = 1;
  const auto before = Memberships("u004");
  EXPECT_EQ(doc.ChangeMember("u004", "0003", "G0002"), -1);
  EXPECT_EQ(ReqNos(), (Strings{"104", "104"}));
  EXPECT_EQ(Memberships("u004"), before);
  ASSERT_EQ(prompter_.Shown().size(), 1u);
  EXPECT_EQ(prompter_.Shown()[0].title, "所属情報");

  // A refused change (no administrator): the 207 sentence with the reply, then what holds as
  // read back, and no change after.
  LoginAs("plain", "plain-pw");
  ClearLog();
  EXPECT_EQ(doc.ChangeMember("u001", "0003", "G0001"), -1);
  EXPECT_EQ(ReqNos(), (Strings{"104", "104", "207", "108"}));
  ASSERT_EQ(prompter_.Shown().size(), 1u);
  EXPECT_EQ(prompter_.Texts()[0],
            docs::FailureText("所属情報の追加でエラーが発生しました", "ERROR:SESSIONCHECK", doc.strConnectServer) +
                "\r\n\r\n「総務課」への所属の追加はされていません。所属は変更されていません。\r\n"
                "ユーザー「u001」の現在の所属：総務部");
  EXPECT_EQ(Memberships("u001").size(), 1u);
}

TEST_P(CommandsTest, DeleteMemberUserAndGroup) {
  auto& doc = Open();
  ClickNode("G0001");
  ClearLog();
  EXPECT_EQ(doc.DeleteMember("u002", "0001"), 0);
  EXPECT_EQ(ReqNos(), (Strings{"209", "103", "104"}));
  EXPECT_TRUE(Memberships("u002").empty());
  EXPECT_EQ(doc.ListView1->FindKey("Uu002"), -1);

  ClickNode("WA");
  ClearLog();
  EXPECT_EQ(doc.DeleteUser("u004"), 0);
  EXPECT_EQ(Query("206"), "ReqNo=206&DBFlg=0&User_cd=u004");
  EXPECT_EQ(ReqNos(), (Strings{"206", "002"}));  // the row is empty now: no page
  EXPECT_TRUE(Rows("SELECT USER_ID FROM T_USER WHERE USER_ID = ?", {"u004"}).empty());

  ClickNode("G0001");
  ClearLog();
  EXPECT_EQ(doc.DeleteGroup("0003", "G0001"), 0);
  EXPECT_EQ(ReqNos(), (Strings{"203", "101", "103", "104"}));
  EXPECT_EQ(Node("G0003"), nullptr);
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0001");
  EXPECT_TRUE(Node("ALLUSER")->isExpanded());
  EXPECT_TRUE(Rows("SELECT SEC_CD FROM T_SECTION WHERE SEC_CD = ?", {"0003"}).empty());

  // Failures show their sentence, then the panes as the server holds them.
  LoginAs("plain", "plain-pw");
  ClearLog();
  EXPECT_EQ(doc.DeleteGroup("0002", "G0000"), -1);
  EXPECT_EQ(ReqNos(), (Strings{"203", "101", "103", "104"}));
  EXPECT_EQ(prompter_.Texts()[0],
            docs::FailureText("グループの削除でエラーが発生しました", "ERROR:SESSIONCHECK", doc.strConnectServer));
  EXPECT_EQ(prompter_.Shown()[0].title, "グループ情報");
}

TEST_P(CommandsTest, MoveAndCopyASection) {
  auto& doc = Open();
  // Move 0003 under 0002.
  ClearLog();
  doc.pubFlgCutmode = 1;
  EXPECT_EQ(doc.ChangeGroup("0003", "0002"), 0);
  EXPECT_EQ(ReqNos(), (Strings{"212", "101", "103", "104"}));
  EXPECT_EQ(Query("212"), "ReqNo=212&DBFlg=0&Group_cd1=0003&Group_cd2=0002");
  EXPECT_EQ(doc.TreeView1->ParentKey(Node("G0003")), "G0002");
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0002");
  EXPECT_TRUE(Node("G0002")->isExpanded());
  EXPECT_EQ(ListKeys()[0], "G0003");
  EXPECT_EQ(Rows("SELECT JOI_SEC FROM T_SECTION WHERE SEC_CD = ?", {"0003"})[0][0], "0002");

  // Into itself or its own subtree: refused before any request.
  for (const char* target : {"0001", "0003"}) {
    ClearLog();
    doc.pubFlgCutmode = 1;
    EXPECT_EQ(doc.ChangeGroup("0002", target == std::string("0001") ? "0002" : "0003"), -1);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(prompter_.Shown().size(), 1u);
    EXPECT_EQ(prompter_.Shown()[0].icon, host::MsgIcon::Exclamation);
  }

  // Copy 0001 (総務 課 after a rename) under 0002: 105 then 201 with the encoded names.
  testsupport::Exec(conn_, "UPDATE T_SECTION SET SEC_NM = ?, DSP_NM = ? WHERE SEC_CD = ?",
                    {"総務 課", "総務", "0001"});
  ClearLog();
  doc.pubFlgCutmode = 2;
  EXPECT_EQ(doc.ChangeGroup("0001", "0002"), 0);
  EXPECT_EQ(ReqNos(), (Strings{"105", "201", "101", "103", "104"}));
  EXPECT_EQ(Query("201"),
            "ReqNo=201&DBFlg=0&Group_cd=0002&Group_nm=%91%8D%96%B1+%89%DB&Disp_NM=%91%8D%96%B1"
            "&M_LIST=&BUSHO_CD=");
  const auto created = Rows("SELECT SEC_CD, DSP_NM FROM T_SECTION WHERE JOI_SEC = ? AND SEC_NM = ?",
                            {"0002", "総務 課"});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(ListKeys().end(), std::find(ListKeys().begin(), ListKeys().end(), "G" + created[0][0]));
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0002");
  EXPECT_FALSE(doc.flgNewMode);

  // A copy of a section that no longer exists is refused, not created empty.
  ClearLog();
  EXPECT_EQ(doc.ChangeGroup("0777", "0002"), -1);
  EXPECT_EQ(ReqNos(), (Strings{"105", "101", "103", "104"}));  // then the panes as stored
  ASSERT_EQ(prompter_.Shown().size(), 1u);
  EXPECT_EQ(prompter_.Shown()[0].title, "グループ情報");
}

TEST_P(CommandsTest, ReorderSectionsAndMembers) {
  auto& doc = Open();
  ClickNode("G0000");
  ClearLog();
  EXPECT_EQ(doc.SortGroup("0002", "0001", "0000"), 0);
  EXPECT_EQ(ReqNos(), (Strings{"210", "103", "104"}));
  EXPECT_EQ(Query("210"), "ReqNo=210&DBFlg=0&Group_cd1=0002&Group_cd2=0001&Group_cd3=0000");
  EXPECT_EQ(ListKeys(), (Strings{"G0002", "G0001"}));

  ClickNode("G0001");
  ClearLog();
  EXPECT_EQ(doc.SortMember("u004", "u001", "0001"), 0);
  EXPECT_EQ(Query("211"), "ReqNo=211&DBFlg=0&User_cd=u004&User_cd2=u001&Group_cd=0001");
  EXPECT_EQ(ListKeys(), (Strings{"G0003", "Uu004", "Uu001", "Uu002", "Uu003"}));

  LoginAs("plain", "plain-pw");
  ClearLog();
  EXPECT_EQ(doc.SortMember("u001", "u004", "0001"), -1);
  EXPECT_EQ(ReqNos(), (Strings{"211", "103", "104"}));  // then the list as stored
  EXPECT_EQ(prompter_.Texts()[0],
            docs::FailureText("所属表示順の更新でエラーが発生しました", "ERROR:SESSIONCHECK", doc.strConnectServer));
}

TEST_P(CommandsTest, TreeDrops) {
  auto& doc = Open();
  auto drop = [&](const std::string& target) { DragOntoNode(target); };
  // A user of the user list dropped on a section: registration, cancelled then confirmed.
  ClickNode("WA");
  doc.ListView1_GotFocus();
  doc.ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, SelectItem("Uu004"));
  ClearLog();
  prompter_.Then(host::MsgAnswer::Cancel);
  drop("G0003");
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(prompter_.Shown().size(), 1u);
  EXPECT_EQ(prompter_.Shown()[0].text,
            "ユーザー　「渡辺 三郎」 を 「総務課」 に登録します。よろしいですか？");
  EXPECT_EQ(prompter_.Shown()[0].title, "ユーザーの所属変更");
  EXPECT_EQ(doc.TreeView1->DropHighlight(), nullptr);
  EXPECT_FALSE(doc.flgDragging);
  ClearLog();
  drop("G0003");
  EXPECT_EQ(ReqNos(), (Strings{"106", "104", "207", "108"}));
  EXPECT_EQ(doc.pubFlgCutmode, 0);

  // Dropped on ALLUSER or a kana row, or without the chart's own data: nothing.
  ClearLog();
  drop("ALLUSER");
  drop("KA");
  doc.flgDragging = true;
  doc.TreeView1_DragOver(Node("G0002"));
  QMimeData foreign;
  foreign.setText("u004");
  doc.TreeView1_DragDrop(&foreign);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(prompter_.Shown().empty());

  // A member of a level dropped on another section: a move, the level redrawn.
  ClickNode("G0001");
  doc.ListView1_GotFocus();
  doc.ListView1_MouseDown(Qt::LeftButton, Qt::LeftButton, SelectItem("Uu001"));
  ClearLog();
  drop("G0001");  // its own section: nothing
  EXPECT_TRUE(prompter_.Shown().empty());
  drop("G0002");
  EXPECT_EQ(prompter_.Texts()[0], "ユーザー 「山田 太郎」 を 「市民部」 に異動します。よろしいですか？");
  // The row is read again (the user, then the membership it showed) before the move.
  EXPECT_EQ(ReqNos(), (Strings{"106", "108", "104", "104", "207", "108", "209", "208", "103", "104"}));
  EXPECT_EQ(doc.ListView1->FindKey("Uu001"), -1);

  // A section dragged in the tree onto its own sub-section is refused before any request;
  // onto its current parent nothing happens.
  doc.TreeView1_GotFocus();
  doc.TreeView1_MouseDown(Qt::LeftButton, Node("G0001"));
  ClearLog();
  drop("G0000");
  EXPECT_TRUE(prompter_.Shown().empty());
  drop("G0003");
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(prompter_.Shown().size(), 2u);  // the question, then the refusal
  EXPECT_EQ(prompter_.Shown()[0].title, "グループの移動");
  EXPECT_EQ(prompter_.Shown()[1].icon, host::MsgIcon::Exclamation);
  // After a copy command a dragged section is still moved.
  doc.pubFlgCutmode = 2;
  ClearLog();
  drop("G0002");
  EXPECT_EQ(ReqNos()[0], "103");  // the section still where the tree shows it
  EXPECT_EQ(Query("212"), "ReqNo=212&DBFlg=0&Group_cd1=0001&Group_cd2=0002");
  EXPECT_EQ(doc.pubFlgCutmode, 1);
  EXPECT_EQ(doc.TreeView1->ParentKey(Node("G0001")), "G0002");
}

INSTANTIATE_TEST_SUITE_P(Db, CommandsTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace charttest
