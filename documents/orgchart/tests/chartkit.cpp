/*
 * Fixture code that lets a test drive the chart document against a running server and a seeded
 * database. SetUp seeds the tables, starts the server, logs the administrator in and installs the
 * scripted prompter; Open then builds the document on a browser host. From there the helpers call
 * the document's event handlers directly or send Qt test events, while each query the document
 * reports is appended to sent_. Results are read back from sent_, from the tree and list controls,
 * or from the database through conn_.
 */
#include "documents/orgchart/tests/chartkit.h"

#include <QDir>
#include <QMessageBox>
#include <QTest>

#include "platform/inet/http.h"

namespace charttest {

// QApplication keeps references to argc and argv for its whole life, so these must be static. The
// object is built on the first call, shared by later calls and never deleted here.
QApplication* App() {
  static int argc = 1;
  static char name[] = "chart_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

std::string ParamOf(const std::string& query, const std::string& name) {
  const std::string needle = "&" + name + "=";
  const std::string q = "&" + query;
  const auto p = q.find(needle);
  if (p == std::string::npos) return "<none>";
  const auto start = p + needle.size();
  // For the last parameter find returns npos; the huge count that results is cut by substr to the
  // end of the string.
  return q.substr(start, q.find('&', start) - start);
}

void ChartTest::SetUp() {
  App();
  testsupport::DbTest::SetUp();
  // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
  // checked here before the database is used.
  if (HasFatalFailure() || IsSkipped()) return;
  conn_ = db_.Connect();
  // One day for the whole test: a test that starts again (TearDown, SetUp) for each of its cases
  // builds its table of expected dates once, before the first, and the run may pass midnight.
  if (today_.empty()) today_ = orgtest::Today();
  // The three dates must be set before Populate, which writes them into the membership rows.
  yesterday_ = orgtest::AddDays(today_, -1);
  tomorrow_ = orgtest::AddDays(today_, 1);
  Populate();
  std::string err;
  ASSERT_TRUE(server_.Start(db_, err, ServerOptions())) << err;
  LoginAs("admin", kAdminPw);
  host::SetPrompter(&prompter_);
}

void ChartTest::TearDown() {
  // The document holds a plain pointer to the browser host, so it is destroyed first. The prompter
  // is then unregistered because it is a member of this fixture and dies with it.
  doc_.reset();
  browser_.reset();
  host::SetPrompter(nullptr);
  inet::SetBrowserSession(nullptr);
}

void ChartTest::Populate() {
  using orgtest::InsertMember;
  using orgtest::InsertSection;
  using orgtest::InsertUser;
  for (const char* table : {"T_SECTION", "T_SECTION_WORK"}) {
    InsertSection(conn_, {"0000", "本庁", "9999", "001", "0000", "", "3"}, table);
    InsertSection(conn_, {"0001", "総務部", "0000", "001", "0000/0001", "", "3"}, table);
    InsertSection(conn_, {"0003", "総務課", "0001", "001", "0000/0001/0003", "", "3"}, table);
    InsertSection(conn_, {"0002", "市民部", "0000", "002", "0000/0002", "", "3"}, table);
    // Department codes of the form the service accepts, so that a section saved as loaded is
    // taken back.
    for (const char* code : {"0000", "0001", "0002", "0003"}) {
      // Five zeros plus the four-digit section code give nine digits: "0001" becomes "000000001".
      testsupport::Exec(conn_,
                        std::string("UPDATE ") + table + " SET BUSHO_CD = ? WHERE SEC_CD = ?",
                        {std::string("00000") + code, code});
    }
  }
  orgtest::InsertAdmin(conn_, "admin", kAdminPw);
  const orgtest::UserRow users[] = {
      {"u001", "山田 太郎", "ヤマダ タロウ", "", "yamada@example.jp", "部長", "やまだ"},
      {"u002", "伊藤 花子", "イトウ ハナコ", "", "ito@example.jp", "課長", ""},
      {"u003", "佐藤 次郎", "サトウ ジロウ", "", "sato@example.jp", "", ""},
      {"u004", "渡辺 三郎", "ワタナベ サブロウ", "", "w@example.jp", "", ""},
      {"u005", "青木 一", "アオキ ハジメ", "", "aoki@example.jp", "", ""},
      {"plain", "一般 利用者", "イッパン リヨウシャ", "plain-pw", "plain@example.jp", "", ""},
  };
  const char* menuCodes[] = {"01", "02", "03", "04", "05", "06", "07", "21", "22", "23", "24", "25",
                             "26", "27", "50", "51", "70", "71", "72", "73", "74", "75", "76", "77",
                             "78", "79"};
  // Column list and placeholders grow in the same loop, and the values below follow the same
  // menuCodes order after the user id. A code added to the array therefore stays aligned in all
  // three.
  std::string columns = "USER_ID", marks = "?";
  for (const char* c : menuCodes) {
    columns += std::string(", MENU") + c;
    marks += ", ?";
  }
  for (const auto& u : users) {
    InsertUser(conn_, u);
    InsertUser(conn_, u, "T_USER_WORK");
    // Every user has a menu row: 01 and 02 usable, the rest not.
    odbc::Params values = {u.id};
    for (const char* c : menuCodes) {
      values.emplace_back(std::string(c) == "01" || std::string(c) == "02" ? c : "ZZ");
    }
    for (const char* table : {"MENU_USER", "MENU_USER_WORK"}) {
      testsupport::Exec(conn_, std::string("INSERT INTO ") + table + " (" + columns + ") VALUES (" +
                                   marks + ")",
                        values);
    }
  }
  // Dates taken from today_ keep u002 in the past, u003 in the future and u004 on a single day
  // whenever the test runs. u003 also has a current, non-primary row in 0003, so one user can be
  // met in two sections.
  for (const char* table : {"T_SECMEMBER", "T_SECMEMBER_WORK"}) {
    InsertMember(conn_, {"0001", "u001", "1", "001", "01", "20010401", "99999999"}, table);
    InsertMember(conn_, {"0001", "u002", "0", "002", "", "20200101", yesterday_}, table);
    InsertMember(conn_, {"0001", "u003", "1", "003", "02", tomorrow_, "99999999"}, table);
    InsertMember(conn_, {"0001", "u004", "0", "004", "", today_, today_}, table);
    InsertMember(conn_, {"0003", "u003", "0", "001", "", "20200101", "99999999"}, table);
    InsertMember(conn_, {"0002", "u005", "1", "001", "", "20200101", "99999999"}, table);
  }
  testsupport::Exec(conn_, "INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) VALUES (?, ?, ?)",
                    {"01", "部長", "1"});
  testsupport::Exec(conn_, "INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) VALUES (?, ?, ?)",
                    {"02", "課長", "2"});
}

// Needs a started server, since the session is made for its current port. The new session is
// installed only once the login succeeds; a failed login leaves the previous one in place.
void ChartTest::LoginAs(const std::string& userId, const std::string& password) {
  if (userId.empty()) {
    inet::SetBrowserSession(nullptr);
    return;
  }
  auto session = std::make_shared<inet::Session>("127.0.0.1", server_.Port());
  std::string err;
  ASSERT_TRUE(session->Login(userId, password, err)) << err;
  inet::SetBrowserSession(session);
}

orgchart::DocMain& ChartTest::Open(const std::string& file) {
  browser_ = std::make_unique<host::BrowserHost>("http://127.0.0.1:" +
                                                 std::to_string(server_.Port()) +
                                                 "/asp/admin/orgshift/" + file);
  browser_->SetNavigator(&navigator_);
  doc_ = std::make_unique<orgchart::DocMain>(browser_.get());
  // The hooks go in before UserDocument_Show, so that queries sent while the document loads are
  // recorded and its dates already come from today_.
  doc_->onRequest = [this](const std::string& q) { sent_.push_back(q); };
  // The chart's day is the fixture's, so a test that runs across midnight keeps its dates.
  doc_->ymd = [this](int days) { return orgtest::AddDays(today_, days); };
  doc_->resize(1000, 640);
  doc_->show();
  doc_->UserDocument_Show();
  return *doc_;
}

// The request number is read as the three characters at offset 6, so a recorded query must be at
// least six characters long.
std::vector<std::string> ChartTest::ReqNos() const {
  std::vector<std::string> out;
  for (const auto& q : sent_) out.push_back(q.substr(6, 3));
  return out;
}

std::string ChartTest::Query(const std::string& reqNo, int nth) const {
  for (const auto& q : sent_) {
    // nth is counted down only on a matching number, because && stops at the first false part.
    // With nth 1 the first match lowers it to 0 and the second is returned.
    if (q.compare(6, 3, reqNo) == 0 && nth-- == 0) return q;
  }
  return "";
}

std::vector<std::string> ChartTest::TreeKeys() const {
  std::vector<std::string> keys;
  // Tree nodes are numbered from 1 to NodeCount() inclusive, unlike the list rows below, which
  // start at 0.
  for (int i = 1; i <= doc_->TreeView1->NodeCount(); ++i) {
    keys.push_back(controls::TreeView::Key(doc_->TreeView1->NodeAt(i)));
  }
  return keys;
}

std::vector<std::string> ChartTest::ListKeys() const {
  std::vector<std::string> keys;
  for (int r = 0; r < doc_->ListView1->Count(); ++r) keys.push_back(doc_->ListView1->Key(r));
  return keys;
}

QTreeWidgetItem* ChartTest::Node(const std::string& key) const {
  return doc_->TreeView1->Node(key);
}

void ChartTest::ClickNode(const std::string& key) {
  QTreeWidgetItem* n = Node(key);
  EXPECT_NE(n, nullptr) << key;
  doc_->TreeView1->Select(n);
  doc_->TreeView1_NodeClick(n);
}

int ChartTest::SelectItem(const std::string& key) {
  const int row = doc_->ListView1->FindKey(key);
  if (row >= 0) doc_->ListView1->Select(row);
  return row;
}

// Replaces the document's runDrag with a callback that plays the drop at once, then calls the
// mouse-move handler that should start the drag. The list's handler is used when flgSelectControl
// is 1, otherwise the tree's with its selected node.
void ChartTest::Drag(const std::function<void(const QMimeData*)>& end, orgchart::DocMain* doc) {
  if (!doc) doc = doc_.get();
  bool ran = false;
  doc->runDrag = [&](QWidget*, QMimeData* data, const QPixmap&) {
    // The callback owns the drag data, so `end` may use the pointer only while it runs.
    std::unique_ptr<QMimeData> own(data);
    ran = true;
    if (end) end(own.get());
  };
  if (doc->flgSelectControl == 1) {
    doc->ListView1_MouseMove(Qt::LeftButton);
  } else {
    doc->TreeView1_MouseMove(Qt::LeftButton, doc->TreeView1->Selected());
  }
  // The first callback refers to locals of this function and must not outlive it. Its replacement
  // just frees the data.
  doc->runDrag = [](QWidget*, QMimeData* data, const QPixmap&) { delete data; };
  EXPECT_TRUE(ran) << "no drag started";
}

void ChartTest::DragOntoNode(const std::string& key) {
  // TreeView1_DragDrop is given only the data, so the target has to be announced by
  // TreeView1_DragOver first.
  Drag([&](const QMimeData* data) {
    doc_->TreeView1_DragOver(Node(key));
    doc_->TreeView1_DragDrop(data);
  });
}

void ChartTest::DragOntoItem(const std::string& key) {
  Drag([&](const QMimeData* data) {
    doc_->ListView1_DragOver(doc_->ListView1->FindKey(key));
    doc_->ListView1_DragDrop(data);
  });
}

std::vector<std::vector<std::string>> ChartTest::Rows(const std::string& sql,
                                                      const odbc::Params& params) {
  return testsupport::Rows(conn_, sql, params);
}

// For u001 this gives "0001 1 20010401 99999999 01". An empty post code leaves a trailing space,
// which expected strings must include.
std::vector<std::string> ChartTest::Memberships(const std::string& userId,
                                                const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : Rows("SELECT SEC_CD, SEC_KBN, ST_YMD, ED_YMD, POST_CD FROM " + table +
                                " WHERE USER_ID = ? ORDER BY SEC_CD",
                            {userId})) {
    out.push_back(r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4]);
  }
  return out;
}

void ChartTest::Grab(const std::string& name, QWidget* window) {
  // Pictures are written only when this variable names a directory; in ordinary runs the call does
  // nothing.
  const char* dir = std::getenv("ORGTEST_GRAB_DIR");
  if (!window) window = doc_.get();
  if (!dir || !window) return;
  QDir().mkpath(dir);
  window->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

void ChartTest::GrabBox(const std::string& name, const std::string& title,
                        const std::string& text) {
  const char* dir = std::getenv("ORGTEST_GRAB_DIR");
  if (!dir) return;
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(title),
                  QString::fromStdString(text).replace("\r\n", "\n"), QMessageBox::Ok);
  // show() returns at once, where exec() would wait for an answer that nobody gives.
  box.show();
  box.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

void ChartTest::InUserDialog(const std::string& userKey, int page,
                             const std::function<void(orgchart::UserProp&)>& drive) {
  ClickNode("G0001");
  doc_->ListView1_GotFocus();
  ASSERT_GE(SelectItem(userKey), 0);
  bool driven = false;
  // The callback stands in for the modal loop: it shows the dialog, turns to the page with a real
  // click on its tab and lets events run before `drive`. The cast relies on the property command
  // opening a UserProp for the selected member.
  doc_->showModal = [&](QDialog& d) {
    auto& u = static_cast<orgchart::UserProp&>(d);
    u.show();
    QTest::mouseClick(u.TabStrip1, Qt::LeftButton, {}, u.TabStrip1->tabRect(page).center());
    QApplication::processEvents();
    drive(u);
    // `drive` may have closed the dialog itself, for example through one of its buttons.
    if (!u.closed) u.hide();
    driven = true;
  };
  doc_->PUM_Property_Click();
  // Catches a property command that opened no dialog, in which case the checks inside `drive`
  // would silently not run.
  ASSERT_TRUE(driven);
}

// Rows are found by the section code stored as user data in column 0, not by their text.
// visualItemRect is in viewport coordinates, so the click goes to the viewport.
void ChartTest::ClickMembership(orgchart::UserProp& u, const char* section) {
  for (int i = 0; i < u.ListView1->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = u.ListView1->topLevelItem(i);
    if (row->data(0, Qt::UserRole).toString() == section) {
      QTest::mouseClick(u.ListView1->viewport(), Qt::LeftButton, {},
                        u.ListView1->visualItemRect(row).center());
      return;
    }
  }
  ADD_FAILURE() << "no membership row " << section;
}

void ChartTest::Type(QLineEdit* box, const std::string& text) {
  // Deleting the selection first means that an empty `text` still clears the box.
  box->selectAll();
  QTest::keyClick(box, Qt::Key_Delete);
  QTest::keyClicks(box, QString::fromStdString(text));
}

void ChartTest::RestartService() {
  std::string err;
  ASSERT_TRUE(server_.Restart(err)) << err;
  LoginAs("admin", kAdminPw);
}

}  // namespace charttest
