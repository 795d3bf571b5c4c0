// Start-up of the chart: address, table mode, the four loads and where start-up stops.
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QMessageBox>
#include <QTest>

#include <cstdlib>

#include "documents/orgchart/tests/chartkit.h"
#include "tests/support/modal.h"

namespace charttest {
namespace {

using Strings = std::vector<std::string>;
class StartupTest : public ChartTest {};

TEST_P(StartupTest, StartsLiveWithTreeListAndSettings) {
  auto& doc = Open();
  Grab("startup-live");
  EXPECT_EQ(ReqNos(), (Strings{"109", "101", "103", "104", "001"}));
  EXPECT_EQ(Sent()[0], "ReqNo=109&DBFlg=0");
  EXPECT_EQ(Query("103"), "ReqNo=103&DBFlg=0&Group_cd=0000&S_Col=&S_Type=0");
  EXPECT_EQ(Query("104"), "ReqNo=104&DBFlg=0&Group_cd=0000&S_Col=&S_Type=0&S_OPT=0");
  EXPECT_EQ(doc.strConnectServer, "127.0.0.1:" + std::to_string(server_.Port()));
  EXPECT_EQ(doc.pubRequestASP, "/asp/orgshift/Server/SHIFTSRV.ASP");
  EXPECT_EQ(doc.Settings().DBFlg, "0");
  EXPECT_EQ(TreeKeys(), (Strings{"G0000", "G0001", "G0002", "G0003", "ALLUSER", "A", "KA", "SA",
                                 "TA", "NA", "HA", "MA", "YA", "RA", "WA"}));
  EXPECT_EQ(doc.TreeView1->ParentKey(Node("G0003")), "G0001");
  EXPECT_EQ(doc.TreeView1->Image(Node("G0000")), 1);
  EXPECT_EQ(doc.TreeView1->Image(Node("G0001")), 2);
  EXPECT_EQ(doc.TreeView1->SelectedKey(), "G0000");
  EXPECT_TRUE(Node("G0000")->isExpanded());
  EXPECT_TRUE(Node("ALLUSER")->isExpanded());
  EXPECT_EQ(ListKeys(), (Strings{"G0001", "G0002"}));
  EXPECT_EQ(doc.PostCount(), 2);
  EXPECT_EQ(doc.GetPostName("02"), "課長");
  EXPECT_FALSE(doc.PUM_Paste->isEnabled());
  EXPECT_FALSE(doc.ToolbarButton(11)->isEnabled());
  EXPECT_TRUE(doc.PasteButtonMixed());
  EXPECT_TRUE(doc.PUM_ViewDetail->isChecked());
  EXPECT_EQ(doc.flgSelectControl, 0);
  for (QLabel* banner : doc.Image3) EXPECT_FALSE(banner->isVisible());
  EXPECT_TRUE(prompter_.Shown().empty());
  // The settings reply (001) fills the settings module and the background (RRGGBB C0FFC0
  // in the test server's settings).
  EXPECT_EQ(doc.backColour(), QColor(0xC0, 0xFF, 0xC0));
  EXPECT_FALSE(doc.Settings().gstrMailMode.empty());

  // The back link, clicked as a user clicks it.
  QTest::mouseClick(doc.Label4, Qt::RightButton);  // left button only
  EXPECT_TRUE(navigator_.opened.empty());
  QTest::mouseClick(doc.Label4, Qt::LeftButton);
  ASSERT_EQ(navigator_.opened.size(), 1u);
  EXPECT_EQ(navigator_.opened[0].first,
            "http://127.0.0.1:" + std::to_string(server_.Port()) + "/asp/admin/Adm010.asp");
  EXPECT_EQ(navigator_.opened[0].second, "main");
}

TEST_P(StartupTest, AnyOtherFileNameWorksOnTheStagingTables) {
  // The staging copy holds a section the live tables do not.
  orgtest::InsertSection(conn_, {"0004", "新設課", "0001", "002", "0000/0001/0004", "", "4"},
                         "T_SECTION_WORK");
  auto& doc = Open("docmain_pre.vbd");
  Grab("startup-staging");
  EXPECT_EQ(doc.Settings().DBFlg, "1");
  for (const auto& q : Sent()) EXPECT_EQ(ParamOf(q, "DBFlg"), "1") << q;
  EXPECT_NE(Node("G0004"), nullptr);
  for (QLabel* banner : doc.Image3) EXPECT_TRUE(banner->isVisible());
  QTest::mouseClick(doc.Label4, Qt::LeftButton);
  QTest::mouseClick(doc.Label4, Qt::RightButton);  // left button only
  ASSERT_EQ(navigator_.opened.size(), 1u);
  EXPECT_EQ(navigator_.opened[0].first,
            "http://127.0.0.1:" + std::to_string(server_.Port()) + "/asp/admin/AdmPre010.asp");

  // Mixed case still names the live document.
  ClearLog();
  EXPECT_EQ(Open("DocMain.Vbd").Settings().DBFlg, "0");
}

TEST_P(StartupTest, StartFailuresGoBack) {
  struct Case {
    std::string address;
    std::string message;
  } cases[] = {
      {"DOCMAIN.VBD", "処理フラグを認識できないため、起動できません。"},
      {"127.0.0.1/asp/admin/orgshift/DOCMAIN.VBD", "URLを認識できないため、起動できません。"},
  };
  for (const auto& c : cases) {
    ClearLog();
    host::BrowserHost browser(c.address);
    orgchart::DocMain doc(&browser);
    doc.onRequest = [this](const std::string& q) { sent_.push_back(q); };
    doc.UserDocument_Show();
    ASSERT_EQ(prompter_.Shown().size(), 1u) << c.address;
    EXPECT_EQ(prompter_.Shown()[0].text, c.message);
    EXPECT_EQ(prompter_.Shown()[0].title, "所属情報 - 起動");
    EXPECT_EQ(prompter_.Shown()[0].icon, host::MsgIcon::Critical);
    EXPECT_TRUE(browser.WentBack());
    EXPECT_TRUE(Sent().empty());
  }
}

TEST_P(StartupTest, AFailedTreeStopsStartUpAfterTheTree) {
  // Nobody answers on this port: the post table fails (start-up goes on), the tree fails
  // (start-up stops: no list, no settings).
  const int closed = testsupport::FreePort();
  host::BrowserHost browser("http://127.0.0.1:" + std::to_string(closed) +
                            "/tools/asp/x/DOCMAIN.VBD");
  orgchart::DocMain doc(&browser);
  doc.onRequest = [this](const std::string& q) { sent_.push_back(q); };
  doc.UserDocument_Show();
  EXPECT_EQ(doc.pubRequestASP, "/tools/asp/orgshift/Server/SHIFTSRV.ASP");
  EXPECT_EQ(ReqNos(), (Strings{"109", "101"}));
  // Each box says in words that nobody answers there, the code after the words.
  const std::string words = "サーバー 127.0.0.1:" + std::to_string(closed) +
                            " が応答しません（サービスが止まっているか、アドレスが違います）。"
                            "\r\nERROR:-4";
  EXPECT_EQ(prompter_.Texts(),
            (Strings{"役職コードマスタ情報取得でエラーが発生しました\r\n" + words,
                     "グループ情報取得でエラーが発生しました\r\n" + words}));
  if (const char* dir = std::getenv("ORGTEST_GRAB_DIR")) {
    // The box as a user sees it.
    QMessageBox box(QMessageBox::NoIcon, "グループ情報",
                    QString::fromStdString(prompter_.Texts()[1]).replace("\r\n", "\n"),
                    QMessageBox::Ok);
    box.show();
    QDir().mkpath(dir);
    box.grab().save(QString(dir) + "/startup-closed-port-box.png");
  }
  EXPECT_EQ(prompter_.Shown()[1].title, "グループ情報");
  EXPECT_EQ(doc.TreeView1->NodeCount(), 0);
  EXPECT_FALSE(browser.WentBack());
  // With an empty tree no toolbar button does anything.
  ClearLog();
  for (const char* key : {"newg", "delete", "up", "cut", "paste", "view", "hide"}) {
    doc.Toolbar1_ButtonClick(key);
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(prompter_.Shown().empty());
}

// The login dialog as a user answers it: the fields typed into, then a click on a button.
void AnswerLogin(host::LoginDialog& dialog, const std::string& user, const std::string& password,
                 QDialogButtonBox::StandardButton button) {
  QTest::keyClicks(dialog.userEdit(), QString::fromStdString(user));
  QTest::keyClicks(dialog.passwordEdit(), QString::fromStdString(password));
  QTest::mouseClick(dialog.findChild<QDialogButtonBox*>()->button(button), Qt::LeftButton);
}

TEST_P(StartupTest, ASessionTheRestartedServiceRefusesAsksToLogInAndStarts) {
  // The service restarts under the chart's session (as run.sh restarted under a cookie file):
  // the start-up asks to log in, as without a session, and goes on with the new one.
  std::string err;
  ASSERT_TRUE(server_.Restart(err)) << err;
  std::string reason;
  testsupport::WhenModal<host::LoginDialog> login([&](host::LoginDialog& dialog) {
    reason = dialog.findChildren<QLabel*>()[0]->text().toStdString();
    Grab("startup-login-again", &dialog);
    AnswerLogin(dialog, "admin", kAdminPw, QDialogButtonBox::Ok);
  });
  auto& doc = Open();
  EXPECT_EQ(login.Acted(), 1);
  EXPECT_NE(reason.find("これまでのログインを受け付けませんでした"), std::string::npos) << reason;
  EXPECT_TRUE(prompter_.Shown().empty()) << prompter_.Texts()[0];
  EXPECT_EQ(ReqNos(), (Strings{"109", "109", "101", "103", "104", "001"}));
  EXPECT_EQ(doc.PostCount(), 2);
  EXPECT_NE(Node("G0003"), nullptr);
  EXPECT_FALSE(browser_->WentBack());
}

TEST_P(StartupTest, WithoutASessionTheLoginIsAskedAndCancellingEndsTheChart) {
  LoginAs("", "");
  testsupport::WhenModal<host::LoginDialog> login([](host::LoginDialog& dialog) {
    AnswerLogin(dialog, "admin", "", QDialogButtonBox::Cancel);
  });
  auto& doc = Open();
  EXPECT_EQ(login.Acted(), 1);
  EXPECT_EQ(ReqNos(), (Strings{"109"}));
  EXPECT_EQ(doc.TreeView1->NodeCount(), 0);
  EXPECT_TRUE(prompter_.Shown().empty());
  EXPECT_TRUE(browser_->WentBack());
}

TEST_P(StartupTest, SplitterKeepsItsOwnArithmetic) {
  auto& doc = Open();
  const int w = doc.width();
  EXPECT_EQ(doc.TreeView1->width(), w / 4);
  EXPECT_EQ(doc.Picture2->x(), w / 4);
  doc.Picture2_MouseDown(Qt::LeftButton, 0);
  EXPECT_TRUE(doc.Picture3->isVisibleTo(&doc));
  doc.Picture2_MouseUp(Qt::LeftButton, 5000);  // beyond the right edge
  EXPECT_FALSE(doc.Picture3->isVisibleTo(&doc));
  EXPECT_EQ(doc.Picture2->x(), w - 4);
  EXPECT_EQ(doc.ListView1->width(), 10);
  doc.Picture2_MouseUp(Qt::LeftButton, -5000);  // beyond the left edge
  EXPECT_EQ(doc.Picture2->x(), 0);
  EXPECT_EQ(doc.TreeView1->width(), 0);
  doc.resize(1000, 40);  // a few pixels high: panes of height 0
  EXPECT_EQ(doc.TreeView1->height(), 0);
  EXPECT_EQ(doc.ListView1->height(), 0);
}

INSTANTIATE_TEST_SUITE_P(Db, StartupTest, testsupport::BothDatabases(), testsupport::DbParamName);

}  // namespace
}  // namespace charttest
