// Test kit of the chart document: the real orgshift_s on a test database holding a small
// organisation, a session logged in through the login page, a scripted prompter, and the
// document opened from its page address with every query it sends recorded.
//
// The organisation (live tables; the staging copies hold the same sections):
//   0000 本庁 (top)
//     0001 総務部            members u001 (primary, post 01, from 2001/04/01), u002 (ended
//       0003 総務課                  yesterday), u003 (primary, from tomorrow), u004 (today only)
//     0002 市民部            member u005 (primary)
//   ADMN システム管理者 (a second top-level section: the server lists only the first)
// Users admin (administrator), u001..u005, plain (no administrator); posts 01 部長, 02 課長.
#pragma once

#include <QApplication>
#include <QLineEdit>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents/orgchart/dialogs.h"
#include "documents/orgchart/docmain.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "tests/support/httpkit.h"

namespace charttest {

QApplication* App();

// The password of the fixture's administrator "admin".
inline const std::string kAdminPw = "admin-pw";

class ChartTest : public testsupport::DbTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual void Populate();
  // Settings of the server started for the test (default: the test kit's).
  virtual orgtest::ServerSetup ServerOptions() { return {}; }

  // Opens the document as the browser would from .../asp/admin/orgshift/<file>.
  orgchart::DocMain& Open(const std::string& file = "DOCMAIN.VBD");
  // Logs the browser session in as another user (or out, with an empty id).
  void LoginAs(const std::string& userId, const std::string& password);

  // Queries sent since the last Clear(); ReqNos(): just their request numbers.
  std::vector<std::string> ReqNos() const;
  const std::vector<std::string>& Sent() const { return sent_; }
  // The first query of that number ("" when none).
  std::string Query(const std::string& reqNo, int nth = 0) const;
  void ClearLog() {
    sent_.clear();
    prompter_.Clear();
  }

  std::vector<std::string> TreeKeys() const;
  std::vector<std::string> ListKeys() const;
  QTreeWidgetItem* Node(const std::string& key) const;
  // Clicks a node (selects it and runs the node click).
  void ClickNode(const std::string& key);
  // Selects a list row by key; -1 when absent.
  int SelectItem(const std::string& key);
  // A drag of the pressed item of the focused pane (the pointer moving with the left button
  // down), ended by `end` with the data the drag carries; an empty `end` gives the drag up.
  void Drag(const std::function<void(const QMimeData*)>& end, orgchart::DocMain* doc = nullptr);
  // A drag as above dropped on a tree node or on a list row of the same chart.
  void DragOntoNode(const std::string& key);
  void DragOntoItem(const std::string& key);
  // Rows of the database, [row][column].
  std::vector<std::vector<std::string>> Rows(const std::string& sql,
                                             const odbc::Params& params = {});
  // The memberships of a user: "SEC_CD SEC_KBN ST_YMD ED_YMD POST_CD" per row, by section.
  std::vector<std::string> Memberships(const std::string& userId,
                                       const std::string& table = "T_SECMEMBER");
  // A grab of the document (or of one of its windows) for looking at.
  void Grab(const std::string& name, QWidget* window = nullptr);
  // A picture of a message box as the user sees it (the prompter shows none offscreen).
  static void GrabBox(const std::string& name, const std::string& title, const std::string& text);

  // Opens the user dialog of a member of 総務部 on `page`, runs `drive` in it, and closes it.
  void InUserDialog(const std::string& userKey, int page,
                    const std::function<void(orgchart::UserProp&)>& drive);
  // Clicks the membership row of a section on the user dialog's membership page.
  static void ClickMembership(orgchart::UserProp& u, const char* section);
  // Replaces the text of a box by typing.
  static void Type(QLineEdit* box, const std::string& text);
  // The service stopped by a test started again, the administrator logged in anew.
  void RestartService();

  odbc::Connection conn_;
  orgtest::OrgServer server_;
  host::ScriptedPrompter prompter_;
  host::RecordingNavigator navigator_;
  std::unique_ptr<host::BrowserHost> browser_;
  std::unique_ptr<orgchart::DocMain> doc_;
  std::vector<std::string> sent_;
  std::string today_, yesterday_, tomorrow_;
};

std::string ParamOf(const std::string& query, const std::string& name);

}  // namespace charttest
