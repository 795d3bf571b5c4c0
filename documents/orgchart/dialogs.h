// The property dialogs of the chart: frmGroupProp (a section) and frmUserProp (a user, with
// its user, menu and membership pages). Each sends its own requests through a client over its
// own copy of the transport, with the server text and request page the chart copied into it
// and the chart's settings; every message goes through the host's prompter.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTreeWidget>

#include <array>
#include <optional>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "documents/orgchart/chartclient.h"
#include "documents/orgchart/rules.h"
#include "documents/orgchart/settle.h"
#include "platform/host/prompter.h"

namespace orgchart {

// Shows a stored value in a box whole: a box never cuts what is stored (its length is a typing
// limit), or a save of any other field would store the cut value.
void ShowStored(QLineEdit* box, const std::string& value);

class PropDialog : public QDialog {
 public:
  explicit PropDialog(QWidget* parent) : QDialog(parent) {}
  // Back to the state of a fresh opening.
  virtual void Reset() = 0;
  // Resets the dialog and gives it the chart's server, request page and request observer.
  void Prepare(const std::string& server, const std::string& page,
               const std::function<void(const std::string&)>& observer) {
    Reset();
    strConnectServer = server;
    pubRequestASP = page;
    onRequest = observer;
  }
  std::string strConnectServer;
  std::string pubRequestASP;
  std::function<void(const std::string&)> onRequest;
  // The dialog's own transport, and a client over it.
  std::string GetRequestData(const std::string& query);
  ChartClient Client() {
    return ChartClient([this](const std::string& query) { return GetRequestData(query); },
                       *settings_);
  }
  // The text of a failure box: the operation's sentence, then the reply in words (the chart's).
  std::string FailureText(const std::string& sentence, const std::string& reply) const;
  // The box of a single change whose reply failed (see SettleFailure): true when what was read
  // back shows it made.
  bool ShowSettled(const std::string& sentence, const std::string& reply,
                   const std::string& change, const std::string& title,
                   const std::function<ReadBack()>& readBack,
                   host::MsgIcon icon = host::MsgIcon::None);
  // The settings the dialog reads: the chart's once it shares them, else the dialog's own.
  InitialSetFlg& Settings() const { return *settings_; }
  void ShareSettings(InitialSetFlg& settings) { settings_ = &settings; }
  // Closed by a successful save or by the close button (reset by each opening).
  bool closed = false;
  // One value of a save: what the dialog sends, what it loaded, what the record holds now.
  struct SavedField {
    std::string label;
    std::string* sent;
    std::string loaded, current;
    bool secret = false;  // shown as changed or not, never as text
    // The value in words (a code as its name, a date as the user reads it); none: as it is.
    std::function<std::string(const std::string&)> show = nullptr;
  };
  // The fields' current values read again (in the fields' order); none when the record could
  // not be read or is gone (the reader has said so).
  using Reread = std::function<std::optional<std::vector<std::string>>()>;
  // Before a save over a record the dialog loaded: when the record changed since, says so with
  // its current values and asks. Values the user left as loaded take the current ones, so only
  // the user's own edits are written. The record is read again after the answer: when it
  // changed while the question was open, the question comes again with the newest values, so
  // what the user agreed to is what is stored when the request goes. False when the user
  // declined or the record could not be read again (nothing is to be sent).
  static bool ConfirmOverStored(const std::string& what, std::vector<SavedField>& fields,
                                const Reread& reread);
  // A locked field is disabled and painted in the inactive colour.
  static void Lock(QWidget* w, bool locked);
  // A save of a record the dialog could not load would send empty or stale boxes over it: it
  // is refused with words (true: refused).
  bool RefuseUnloaded(bool isLoaded, const std::string& title) const;

 protected:
  void Unload();

 private:
  InitialSetFlg ownSettings_;
  InitialSetFlg* settings_ = &ownSettings_;
};

// "(設定なし)": the mailing-list box's first entry.
extern const char* const kNoMailList;
// The department code of three boxes: "" when all are empty, else each part left-padded
// with "0" to three characters.
std::string BushoCode(const std::string& a, const std::string& b, const std::string& c);

class GroupProp : public PropDialog {
 public:
  explicit GroupProp(QWidget* parent = nullptr);
  void Reset() override;

  bool flgNewMode = false;
  std::string strGroupCD;
  std::array<QLineEdit*, 5> Text1{};
  QComboBox* Combo1 = nullptr;
  std::array<QPushButton*, 3> Command1{};

  void Command1_Click(int index);
  int InsertGroup(const std::string& code, const std::string& name, const std::string& dsp,
                  const std::string& list, const std::string& busho);
  int UpdateGroup(const std::string& code, const std::string& name, const std::string& dsp,
                  const std::string& list, const std::string& busho);
  // The dialog's own reloads.
  int GetGroupProperty(const std::string& code);
  int SetMailListCombo(const std::string& name);
  // The list the box has chosen ("" for "(設定なし)" or typed text).
  std::string ChosenMailList() const;
  // Selects the first entry, then the one named (when present; names compare without case,
  // as the service compares them).
  void SelectMailList(const std::string& name);
  // The mailing list a change sends: the loaded one while the box is locked or still as the
  // load left it (it may not have been able to show the stored list), else the chosen one.
  std::string MailListToSend() const;
  // A department code of nine characters into the three boxes (any other leaves them). The
  // code is kept as loaded, whether the boxes can show it or not.
  void ShowBushoCode(const std::string& code);
  // The department code a save sends: the loaded one while the boxes hold what the load left
  // in them, else the code the boxes make.
  std::string BushoToSend() const;
  // The record the dialog shows (a change's save compares it with the stored one).
  std::optional<GroupProperty> loaded;

 private:
  int SendGroup(bool insert, const GroupValues& group);
  std::string loadedBusho_;
  std::array<QString, 3> loadedBoxes_;
  int shownList_ = -1;  // the box's entry as the load left it
};

class UserProp : public PropDialog {
 public:
  explicit UserProp(QWidget* parent = nullptr);
  void Reset() override;

  // Tabs and pages.
  QTabBar* TabStrip1 = nullptr;
  std::array<QWidget*, 3> picInfoTable{};
  void TabStrip1_Click();
  // User page.
  std::array<QLineEdit*, 10> Text1{};
  QLineEdit* Text2 = nullptr;
  std::string Text4, Text5, Text6, Text7;  // loaded mail use, alias flag, address, update kind
  QCheckBox* Check1 = nullptr;
  QComboBox* Combo2 = nullptr;
  std::array<QPushButton*, 3> Command1{};
  void Command1_Click(int index);
  std::string MakeDspMsg(const std::string& strKbn) const;
  int InsertUser(const UserValues& values);  // request 204
  int UpdateUser(const UserValues& values);  // request 205
  // Request 206 with the values of 204 but the sender name; no button calls it.
  int DeleteUser(const UserValues& values);
  int GetUserProperty(const std::string& userId);  // the dialog's reload
  int GetMenuProperty(const std::string& userId);  // the dialog's reload
  // Fills the user page from request 106 and the menu page from request 110 (the loaders of
  // the chart and of the dialog share them), sent through `client`.
  int LoadUser(const std::string& userId, const ChartClient& client);
  int LoadMenus(const std::string& userId, const ChartClient& client);
  // The record the user page shows (a change's save compares it with the stored one).
  std::optional<UserProperty> loaded;

  // Membership page.
  QTreeWidget* ListView1 = nullptr;
  QComboBox* Combo1 = nullptr;  // posts: text the name, item data the post code
  QCheckBox* Check2 = nullptr;
  std::array<QLineEdit*, 6> Text3{};
  std::array<QPushButton*, 3> Command2{};
  void ListView1_ItemClick();
  // A membership row shows a 108 record and keeps its stored values (the post code too, also
  // one the post box does not know); the post names come from the post box.
  void ShowMembership(QTreeWidgetItem* row, const UserMembership& m, const std::string& today);
  // Widens every column of the membership list to its caption and widest text, and the list to
  // its columns, so the dialog grows to show them whole (called after the list changes).
  void FitMembershipList();
  void Command2_Click(int index);
  int ChangeMember(const std::string& userId, const std::string& sectionCode,
                   const std::string& primary, const std::string& postCode,
                   const std::string& start, std::string& end);
  int DeleteMember(const std::string& userId, const std::string& sectionCode);

  // Menu page.
  QListWidget* List1 = nullptr;
  QListWidget* List2 = nullptr;
  std::array<QPushButton*, 3> Command3{};
  void Command3_Click(int index);
  int UpdateUserMenu(const std::string& userId, const std::string& menu);
  // "/" and each ticked code and "/" (List1 with two digits, then List2).
  std::string UserMenuText(bool leaveOut23) const;

 private:
  void BuildUserPage(QWidget* page);
  void BuildMenuPage(QWidget* page);
  void BuildMembershipPage(QWidget* page);
  bool SaveChecks(bool newMode);
  bool ConfirmUserOverStored(UserValues& v, bool comboOn);
  // Before a membership row is deleted: still the membership the row shows (else said so,
  // and the row shows what is stored).
  // The user's membership in the row's section as stored now: false when it cannot be read
  // (the user is told); `now` stays empty when there is none.
  bool ReadStoredMembership(QTreeWidgetItem* row, std::optional<UserMembership>& now);
  bool StillTheMembershipShown(QTreeWidgetItem* row);
  bool ConfirmMembershipOverStored(QTreeWidgetItem* row, std::string& primary, std::string& post,
                                   std::string& start, std::string& end);
  bool ConfirmMenusOverStored();
  std::string PostName(const std::string& code) const;
  // The menus as the menu page loaded them.
  std::vector<MenuEntry> loadedMenus_;
  bool menusLoaded_ = false;  // the menu page holds a user's menus as read
  // The user ID of this opening's 204 whose reply was not received (its user may be stored):
  // a later refusal of that ID in use is then said to be possibly this dialog's own user.
  std::string unsettledInsert_;
  bool Refuse(const std::string& text, QLineEdit* focus);
};

}  // namespace orgchart
