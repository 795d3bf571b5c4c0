/*
 * Builds and runs the modal property dialogs for a section and for a user: it loads a record
 * through a ChartClient, checks what was typed and sends it back. A load keeps the record next to
 * the boxes; before a change is sent, the stored record is read again and ConfirmOverStored merges
 * typed, loaded and current values, so a field left alone here does not overwrite someone else's
 * save. When a request fails, ShowSettled reads the data back to learn whether the change took
 * effect, and the sending methods return 0 for done and -1 for not done. A dialog object serves
 * several openings, so Reset has to come before the next load.
 */
#include "documents/orgchart/dialogs.h"

#include <algorithm>

#include <QDate>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QVBoxLayout>

#include "documents/common/failures.h"
#include "documents/common/transport.h"
#include "documents/orgchart/checks.h"
#include "documents/orgchart/docmain.h"
#include "documents/orgchart/images.h"
#include "platform/controls/qtext.h"
#include "platform/host/prompter.h"

namespace orgchart {

using host::MsgAnswer;
using host::MsgBox;
using host::MsgButtons;
using host::MsgIcon;

const char* const kNoMailList = "(設定なし)";

namespace {

const std::string kCrLf = "\r\n";
using controls::Q;
std::string S(const QLineEdit* e) { return e->text().toStdString(); }
// Keeps the last width characters of the zero-filled text: "5" with width 2 becomes "005" and then
// "05". A longer text loses its front, and an empty one gives only zeros, which is how empty date
// boxes turn into "00000000".
std::string Pad(const std::string& s, size_t width) {
  const std::string padded = std::string(width, '0') + s;
  return padded.substr(padded.size() - width);
}
// The empty text is refused here, so that a caller may pass an accepted text to std::stoi.
bool Digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}
// A "YYYYMMDD" text that names a real calendar day.
bool IsCalendarDate(const std::string& ymd) {
  // The length and digit test comes first because std::stoi would throw on other text. "20240230"
  // passes it but is then refused by QDate, as February has no day 30; month 00 or day 00 is
  // refused the same way.
  if (ymd.size() != 8 || !Digits(ymd)) return false;
  return QDate(std::stoi(ymd.substr(0, 4)), std::stoi(ymd.substr(4, 2)), std::stoi(ymd.substr(6, 2)))
      .isValid();
}
// Needs at least six characters, since substr throws when it starts behind the end; callers test
// for eight first. "20240401" becomes "2024/04/01".
std::string Shown(const std::string& ymd) {
  return ymd.substr(0, 4) + "/" + ymd.substr(4, 2) + "/" + ymd.substr(6, 2);
}
// A box's length is a typing limit: the box keeps it in a property so a stored value longer
// than it can still be shown whole (QLineEdit::setText cuts to the limit).
const char* const kTypingLimit = "typingLimit";
// A maxLength of 0 means no limit of its own: the property then holds 0, and ShowStored and
// ClearBox leave the box's maximum alone.
QLineEdit* Edit(QWidget* parent, int maxLength = 0) {
  auto* e = new QLineEdit(parent);
  e->setProperty(kTypingLimit, maxLength);
  if (maxLength > 0) e->setMaxLength(maxLength);
  return e;
}
// Empties a box and gives it back its typing limit.
void ClearBox(QLineEdit* e) {
  e->clear();
  const int limit = e->property(kTypingLimit).toInt();
  if (limit > 0) e->setMaxLength(limit);
}

}  // namespace

// The maximum is raised before setText, which would otherwise cut the value. With a limit of 10
// and a stored text of 14 units the maximum becomes 14; showing a text of 6 units later brings it
// back to 10, because the larger of the limit and the text length is taken each time.
void ShowStored(QLineEdit* e, const std::string& value) {
  const QString text = Q(value);
  const int limit = e->property(kTypingLimit).toInt();
  if (limit > 0) e->setMaxLength(std::max<int>(limit, text.size()));
  e->setText(text);
  e->setCursorPosition(0);  // the value from its start
}

// ---------------------------------------------------------------------------------------------

std::string PropDialog::GetRequestData(const std::string& query) {
  // The hook is optional; when set, it gets the query before the request goes out.
  if (onRequest) onRequest(query);
  return docs::GetRequestData(strConnectServer, pubRequestASP, query);
}

std::string PropDialog::FailureText(const std::string& sentence, const std::string& reply) const {
  return docs::FailureText(sentence, reply, strConnectServer);
}

// Used after a request has failed. The read-back decides whether the change is stored in spite of
// the failed reply; the message is shown either way, and true lets the caller go on as if the
// request had succeeded.
bool PropDialog::ShowSettled(const std::string& sentence, const std::string& reply,
                             const std::string& change, const std::string& title,
                             const std::function<ReadBack()>& readBack, MsgIcon icon) {
  const Settled settled = SettleFailure(sentence, reply, change, strConnectServer, readBack);
  MsgBox(settled.text, MsgButtons::Ok, icon, title);
  return settled.Done();
}

// Both a completed save and the 閉じる button end here with Accepted, so the dialog's result code
// does not tell the two apart.
void PropDialog::Unload() {
  closed = true;
  done(QDialog::Accepted);
}

// Disabling alone is not the whole effect: the Base colour is set as well, and unlocking puts it
// back to plain white, not to a colour remembered from before.
void PropDialog::Lock(QWidget* w, bool locked) {
  w->setEnabled(!locked);
  QPalette p = w->palette();
  p.setColor(QPalette::Base, locked ? QColor(0xD4, 0xD0, 0xC8) : QColor(Qt::white));
  w->setPalette(p);
}

// Returns true when the save must stop. A dialog for a new record passes true for isLoaded, as it
// has nothing to load; without this stop, boxes left empty by a failed load could be sent over a
// stored record.
bool PropDialog::RefuseUnloaded(bool isLoaded, const std::string& title) const {
  if (isLoaded) return false;
  MsgBox("この画面の情報を読み込めていないため、登録できません。" + kCrLf +
             "画面を閉じて、開き直してください。",
         MsgButtons::Ok, MsgIcon::Exclamation, title);
  return true;
}

// A three-way merge by field. If "A" was loaded, "B" is stored now and the box still says "A",
// then "B" is sent; if the box says "C", then "C" is sent and listed as this dialog's change. True
// means the sent values are merged and may go out. On false they may already be partly
// overwritten, so callers must drop them and show the stored record again.
bool PropDialog::ConfirmOverStored(const std::string& what, std::vector<SavedField>& fields,
                                   const Reread& reread) {
  // A secret value is never put into the message, only the fact that it changed. For other fields
  // the optional show function turns a stored code into words, and an empty result is shown as
  // （なし）.
  auto shown = [](const SavedField& f, const std::string& value) {
    const std::string words = f.show ? f.show(value) : value;
    return f.secret ? std::string("（変更あり）") : words.empty() ? std::string("（なし）") : words;
  };
  // The typed values are copied before the loop because each pass writes through the sent
  // pointers. A second pass would otherwise take a merged value for one the user typed.
  std::vector<std::string> typed;
  for (const SavedField& f : fields) typed.push_back(*f.sent);
  for (;;) {
    std::string theirs, mine;
    for (size_t i = 0; i < fields.size(); ++i) {
      SavedField& f = fields[i];
      if (f.loaded != f.current) theirs += kCrLf + "　" + f.label + "：" + shown(f, f.current);
      // Comparing with the loaded value, not the current one, is what tells a field the user
      // changed from one that merely differs because somebody else saved it.
      if (typed[i] == f.loaded) {
        *f.sent = f.current;
      } else {
        *f.sent = typed[i];
        mine += kCrLf + "　" + f.label + "：" + shown(f, typed[i]);
      }
    }
    // Nobody else changed anything, so no question is asked. The sent values are then equal to
    // what was typed, since current and loaded are the same in each field.
    if (theirs.empty()) return true;
    const std::string question =
        "この画面を開いた後に、" + what + "の登録内容が変更されています。" + kCrLf + kCrLf +
        "現在の登録内容（変更された項目）：" + theirs + kCrLf + kCrLf +
        (mine.empty() ? "この画面で変更した項目はありません。現在の登録内容のままにします。"
                      : "この画面で変更した次の項目だけを登録します。" + mine) +
        kCrLf + kCrLf + "よろしいですか？（キャンセルすると現在の登録内容を表示します）";
    if (MsgBox(question, MsgButtons::OkCancel, MsgIcon::Exclamation, what) != MsgAnswer::Ok) {
      return false;
    }
    // The question may have been open for long: another save meanwhile is shown, not lost.
    const auto again = reread();
    // The new values are matched to the fields by position, so reread must return them in the
    // order of the fields. A failed read or a different number of values ends the save.
    if (!again || again->size() != fields.size()) return false;
    bool moved = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      moved = moved || (*again)[i] != fields[i].current;
      fields[i].current = (*again)[i];
    }
    // The user agreed to exactly the values stored now, so the save may go on. If anything moved
    // during the question, the loop merges again from the typed values and asks with the newer
    // ones.
    if (!moved) return true;
  }
}

// Three empty parts give an empty code, not "000000000". Otherwise each part is filled with zeros
// to three characters, so "1", "20" and "" give "001020000"; the cut is made on QString
// characters, not on UTF-8 bytes.
std::string BushoCode(const std::string& a, const std::string& b, const std::string& c) {
  if (a.empty() && b.empty() && c.empty()) return "";
  auto part = [](const std::string& s) {
    const QString q = QString::fromStdString(s);
    const QString padded = QStringLiteral("000") + q;
    return padded.right(3).toStdString();
  };
  return part(a) + part(b) + part(c);
}

// ---------------------------------------------------------------------------------------------
// Group dialog

GroupProp::GroupProp(QWidget* parent) : PropDialog(parent) {
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  // Box 0 is the name (20 characters), box 1 the display name (10), and boxes 2 to 4 are the three
  // parts of the section code (3 each).
  for (int i = 0; i < 5; ++i) Text1[i] = Edit(this, i == 0 ? 20 : (i == 1 ? 10 : 3));
  form->addRow(QStringLiteral("グループ名"), Text1[0]);
  form->addRow(QStringLiteral("表示用名称"), Text1[1]);
  Combo1 = new QComboBox(this);
  // The box is editable, so its text can differ from the selected entry; ChosenMailList and
  // MailListToSend therefore compare the two.
  Combo1->setEditable(true);
  form->addRow(QStringLiteral("メーリングリスト名"), Combo1);
  auto* busho = new QHBoxLayout;
  for (int i = 2; i < 5; ++i) {
    Text1[i]->setMaximumWidth(50);
    busho->addWidget(Text1[i]);
    if (i < 4) busho->addWidget(new QLabel("-", this));
  }
  busho->addStretch();
  form->addRow(QStringLiteral("部署コード"), busho);
  layout->addLayout(form);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  const char* captions[] = {"登録", "元に戻す", "閉じる"};
  for (int i = 0; i < 3; ++i) {
    Command1[i] = new QPushButton(QString::fromUtf8(captions[i]), this);
    // A push button in a dialog is auto-default unless told otherwise and would take over the
    // Enter key on getting the focus. Switching that off leaves Enter with 登録.
    Command1[i]->setAutoDefault(false);
    connect(Command1[i], &QPushButton::clicked, this, [this, i] { Command1_Click(i); });
    buttons->addWidget(Command1[i]);
  }
  Command1[0]->setDefault(true);
  layout->addLayout(buttons);
  Reset();
}

// Has to run before flgNewMode or strGroupCD are set for an opening, because it clears both. With
// loaded empty and flgNewMode false, RefuseUnloaded blocks 登録 until a load succeeds.
void GroupProp::Reset() {
  setWindowTitle(QStringLiteral("グループ情報"));
  // The section of an earlier opening must not stay: a save after a failed load would go there.
  strGroupCD.clear();
  flgNewMode = false;
  for (auto* t : Text1) ClearBox(t);
  Combo1->clear();
  Lock(Combo1, false);
  Command1[1]->setText(QStringLiteral("元に戻す"));
  closed = false;
  loadedBusho_.clear();
  loadedBoxes_ = {};
  // -1 is also the current index of an emptied combo box, so an untouched empty box counts as
  // unchanged in MailListToSend.
  shownList_ = -1;
  loaded.reset();
}

// Entry 0 stands for no list and gives the empty name. A typed text that is not the selected entry
// gives the empty name as well, so only names offered by the box can be chosen.
std::string GroupProp::ChosenMailList() const {
  const int i = Combo1->currentIndex();
  if (i <= 0 || Combo1->currentText() != Combo1->itemText(i)) return "";
  return Combo1->itemText(i).toStdString();
}

// Entry 0 is the starting point, and shownList_ follows each selection made here, so that
// MailListToSend can tell a later choice by the user from the one made by the load. Case is
// ignored in the search: the box may show a spelling other than the stored one, yet the stored
// spelling is sent while the choice stays unchanged.
void GroupProp::SelectMailList(const std::string& name) {
  Combo1->setCurrentIndex(Combo1->count() > 0 ? 0 : -1);
  shownList_ = Combo1->currentIndex();
  if (name.empty()) return;
  for (int i = 1; i < Combo1->count(); ++i) {
    if (Combo1->itemText(i).compare(Q(name), Qt::CaseInsensitive) == 0) {
      Combo1->setCurrentIndex(i);
      shownList_ = i;
      return;
    }
  }
  // A stored list the box was not offered (locked, or not on the mail server) is still the
  // section's: it is shown as it is, not as "(設定なし)".
  if (Combo1->count() == 0) return;
  // The added name stays in the box, so a reload with the same name finds it in the search above
  // and does not add it a second time.
  Combo1->addItem(Q(name));
  Combo1->setCurrentIndex(Combo1->count() - 1);
  shownList_ = Combo1->currentIndex();
}

std::string GroupProp::MailListToSend() const {
  // A box the user could not change, or did not change, keeps the stored list: the box may
  // be locked (no list is this dialog's to choose) or unable to show the stored name, and its
  // "(設定なし)" would otherwise give the section's list up.
  const int i = Combo1->currentIndex();
  // The index alone is not enough: typing into the editable box can leave the index as it was
  // while the text differs. Without a selected entry there is no entry text to compare, so the
  // index decides.
  const bool asShown = i == shownList_ && (i < 0 || Combo1->currentText() == Combo1->itemText(i));
  if (loaded && !flgNewMode && (!Combo1->isEnabled() || asShown)) return loaded->mailList;
  return ChosenMailList();
}

// 登録 runs in a set order: input checks, the user's confirmation, a fresh read merged with the
// typed values, then the request. A stop at any step leaves the dialog open.
void GroupProp::Command1_Click(int index) {
  if (index == 2) return Unload();
  if (index == 1) {
    // 元に戻す loads again from the server instead of restoring remembered texts, so it can also bring
    // in changes saved by others since the dialog was opened.
    GetGroupProperty(flgNewMode ? "" : strGroupCD);
    return;
  }
  if (index != 0) return;
  if (RefuseUnloaded(flgNewMode || loaded, "グループ情報")) return;
  const std::string list = MailListToSend();
  const std::string name = S(Text1[0]);
  if (name.empty()) {
    MsgBox("グループ名を入力してください。", MsgButtons::Ok, MsgIcon::Exclamation);
    Text1[0]->setFocus();
    return;
  }
  // name.back() relies on the empty name having been refused just above; on an empty string it
  // would be undefined.
  if (name.find_first_of("<>\"'`") != std::string::npos || name.back() == ' ') {
    MsgBox("以下の文字は入力できません。" + kCrLf + kCrLf +
               "\"　　<　　>　　'　　`　　末尾の半角スペース",
           MsgButtons::Ok, MsgIcon::Exclamation);
    Text1[0]->setFocus();
    return;
  }
  if (MsgBox("グループ情報を登録します。よろしいですか？", MsgButtons::OkCancel, MsgIcon::Question,
             "グループ情報") != MsgAnswer::Ok) {
    return;
  }
  std::string busho = BushoToSend();
  // These copies exist so that ConfirmOverStored can write the merged values into them through
  // pointers; name and list keep what was entered and are used for a new section.
  std::string sentName = name, dsp = S(Text1[1]), sentList = list;
  if (!flgNewMode && loaded) {
    // Another administrator may have saved this section since the dialog loaded it.
    auto read = [&]() -> std::optional<std::vector<std::string>> {
      // The lambda serves twice: for the first comparison, and for the repeated read after the
      // question has been answered. It shows its own message on failure, so the callers only have
      // to stop.
      const auto stored = Client().GetGroupProperty(strGroupCD);
      if (stored.Failed()) {
        MsgBox(FailureText("グループ情報取得でエラーが発生しました", stored.error), MsgButtons::Ok,
               MsgIcon::None, "グループ情報");
        return std::nullopt;
      }
      if (!stored.value || stored.value->code.empty()) {
        MsgBox("このグループは削除されています。", MsgButtons::Ok, MsgIcon::Exclamation,
               "グループ情報");
        return std::nullopt;
      }
      const GroupProperty& g = *stored.value;
      return std::vector<std::string>{g.name, g.dspName, g.mailList, g.bushoCd};
    };
    const auto now = read();
    if (!now) return;
    // The order of the fields must follow the vector built in read: name, display name, mailing
    // list, section code. The later read is matched by position only.
    std::vector<SavedField> fields = {
        {"グループ名", &sentName, loaded->name, (*now)[0]},
        {"表示用名称", &dsp, loaded->dspName, (*now)[1]},
        {"メーリングリスト名", &sentList, loaded->mailList, (*now)[2]},
        {"部署コード", &busho, loaded->bushoCd, (*now)[3]},
    };
    if (!ConfirmOverStored("グループ情報", fields, read)) {
      // The user declined or the stored record could not be read again: the boxes are loaded
      // afresh, which replaces what was typed, and nothing is sent.
      GetGroupProperty(strGroupCD);
      return;
    }
  }
  const int result = flgNewMode ? InsertGroup(strGroupCD, name, dsp, list, busho)
                                : UpdateGroup(strGroupCD, sentName, dsp, sentList, busho);
  // Any other result keeps the dialog open with the typed values, so the user can correct them and
  // press 登録 again.
  if (result == 0) Unload();
}

// Common path of InsertGroup and UpdateGroup. Returns 0 when the request succeeded or the
// read-back shows the change as done, otherwise -1 after a message.
int GroupProp::SendGroup(bool insert, const GroupValues& group) {
  const ChartClient client = Client();
  // A new section is told from the sections there before by its code.
  std::optional<std::vector<std::string>> before;
  // Must be read before the insert is sent: afterwards the list could already hold the new
  // section, and an insert that went through could not be told from a section of the same name
  // that was there before.
  if (insert) before = ChildCodes(client, group.code);
  const Status sent = insert ? client.InsertGroup(group) : client.UpdateGroup(group);
  // This answer is a clear refusal, so there is nothing to read back; the user is asked for
  // another section code.
  if (sent.error == "ERROR:ALREADYBUSHO") {
    MsgBox("指定の部署コードは既に使われています。" + kCrLf + "違う部署コードを指定してください。",
           MsgButtons::Ok, MsgIcon::Exclamation, "グループ情報");
    return -1;
  }
  if (sent.Failed()) {
    const std::string change = "グループ「" + group.name + "」の" + (insert ? "登録" : "更新");
    const bool done = ShowSettled(
        "グループの登録でエラーが発生しました", sent.error, change, "グループ情報",
        [&]() -> ReadBack {
          if (insert) return NewSectionRead(client, group.code, group.name, group.dspName, before);
          // An update counts as done only when all four sent values are found stored. A null
          // pointer, meaning no such section, counts as not done.
          return ReadGroup(client, group.code, [&](const GroupProperty* g) {
            return g && g->name == group.name && g->dspName == group.dspName &&
                   g->mailList == group.mailList && g->bushoCd == group.bushoCd;
          });
        },
        MsgIcon::Exclamation);
    return done ? 0 : -1;
  }
  return 0;
}

// The braces fill GroupValues by position, and all five values are strings, so a swapped pair
// would still compile.
int GroupProp::InsertGroup(const std::string& code, const std::string& name,
                           const std::string& dsp, const std::string& list,
                           const std::string& busho) {
  return SendGroup(true, {code, name, dsp, list, busho});
}

int GroupProp::UpdateGroup(const std::string& code, const std::string& name,
                           const std::string& dsp, const std::string& list,
                           const std::string& busho) {
  return SendGroup(false, {code, name, dsp, list, busho});
}

// Only a code of exactly nine characters is split: "001020000" fills the boxes with "001", "020"
// and "000". For another length the boxes stay as they are, which is why GetGroupProperty clears
// them first.
void GroupProp::ShowBushoCode(const std::string& code) {
  loadedBusho_ = code;
  const std::u32string chars = Q(code).toStdU32String();
  if (chars.size() == 9) {
    for (int i = 0; i < 3; ++i) {
      Text1[2 + i]->setText(QString::fromStdU32String(chars.substr(i * 3, 3)));
    }
  }
  // What the boxes really hold after filling is remembered, also when nothing was filled in, so
  // BushoToSend can see whether the user touched them.
  for (int i = 0; i < 3; ++i) loadedBoxes_[i] = Text1[2 + i]->text();
}

std::string GroupProp::BushoToSend() const {
  // A stored code the boxes cannot show (another length) leaves them empty: sending what they
  // make would erase it without the user having typed anything.
  bool asLoaded = true;
  // With a stored code "12345" the boxes stay empty, and while they do, "12345" itself is sent. If
  // a code that was shown is emptied by the user, the boxes differ from loadedBoxes_ and BushoCode
  // returns the empty code.
  for (int i = 0; i < 3; ++i) asLoaded = asLoaded && Text1[2 + i]->text() == loadedBoxes_[i];
  if (asLoaded) return loadedBusho_;
  return BushoCode(S(Text1[2]), S(Text1[3]), S(Text1[4]));
}

// Returns -1 only when the request fails, and then leaves the boxes and loaded untouched. An
// answer without a record is not an error: the boxes stay, and the mailing list goes to its first
// entry.
int GroupProp::GetGroupProperty(const std::string& code) {
  const auto group = Client().GetGroupProperty(code);
  if (group.Failed()) {
    MsgBox(FailureText("グループ情報取得でエラーが発生しました", group.error), MsgButtons::Ok,
           MsgIcon::None, "グループ情報");
    return -1;
  }
  const GroupProperty p = group.value.value_or(GroupProperty{});
  if (group.value) {
    loaded = p;
    // Clearing comes before filling so that the typing limits return to their normal size and no
    // part of an earlier section code remains in the boxes.
    for (auto* box : Text1) ClearBox(box);
    ShowStored(Text1[0], p.name);
    ShowStored(Text1[1], p.dspName);
    ShowBushoCode(p.bushoCd);
  }
  SetMailListCombo(p.mailList);
  return 0;
}

int GroupProp::SetMailListCombo(const std::string& name) {
  // The reload only selects: the box keeps the names it was opened with.
  const auto lists = Client().GetMailLists(name);
  // A failed list request still selects the stored name, which SelectMailList can add by itself.
  // Only a successful but empty answer leaves the current selection alone.
  if (lists.Failed() || !lists.value.empty()) SelectMailList(name);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// User dialog: construction

UserProp::UserProp(QWidget* parent) : PropDialog(parent) {
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  TabStrip1 = new QTabBar(this);
  layout->addWidget(TabStrip1);
  // Page i belongs to tab i; TabStrip1_Click relies on this pairing.
  for (int i = 0; i < 3; ++i) {
    picInfoTable[i] = new QWidget(this);
    layout->addWidget(picInfoTable[i]);
  }
  BuildUserPage(picInfoTable[0]);
  BuildMenuPage(picInfoTable[1]);
  BuildMembershipPage(picInfoTable[2]);
  connect(TabStrip1, &QTabBar::currentChanged, this, [this](int) { TabStrip1_Click(); });
  // Reset comes last because it uses the widgets of all three pages and calls TabStrip1_Click,
  // which touches the buttons of each page.
  Reset();
}

void UserProp::BuildUserPage(QWidget* page) {
  auto* grid = new QGridLayout(page);
  const char* captions[] = {"ユーザーID", "氏名（漢字）", "氏名（カナ）", "表示用名称", "パスワード",
                            "確認入力",   "メールアドレス", "内線番号",   "役職名",    "ﾒｰﾙ送信者名"};
  // The two password boxes have no typing limit; SaveChecks enforces their length of 4 to 8
  // characters instead.
  const int limits[] = {8, 50, 50, 10, 0, 0, 50, 10, 10, 50};
  for (int i = 0; i < 10; ++i) {
    Text1[i] = Edit(page, limits[i]);
    grid->addWidget(new QLabel(QString::fromUtf8(captions[i]), page), i, 0);
    grid->addWidget(Text1[i], i, 1);
  }
  Text1[4]->setEchoMode(QLineEdit::Password);
  Text1[5]->setEchoMode(QLineEdit::Password);
  Text2 = Edit(page);
  Text2->setReadOnly(true);
  grid->addWidget(Text2, 0, 1);  // laid over the user code box for an existing user
  Check1 = new QCheckBox(QStringLiteral("ｴｲﾘｱｽとして使用"), page);
  grid->addWidget(Check1, 6, 2);
  Combo2 = new QComboBox(page);
  // The position of an entry is the mail-use value itself, "0" to "3": LoadUser selects by it and
  // Command1_Click sends it. Reordering the entries would change the meaning of stored values.
  Combo2->addItems({QStringLiteral("メール利用なし"), QStringLiteral("庁内(出先含む)メールのみ"),
                    QStringLiteral("指定アドレス以外全てのメール"), QStringLiteral("制限なし")});
  grid->addWidget(new QLabel(QStringLiteral("メール利用"), page), 10, 0);
  grid->addWidget(Combo2, 10, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  const char* bcaptions[] = {"登録", "元に戻す", "閉じる"};
  for (int i = 0; i < 3; ++i) {
    Command1[i] = new QPushButton(QString::fromUtf8(bcaptions[i]), page);
    Command1[i]->setAutoDefault(false);
    connect(Command1[i], &QPushButton::clicked, this, [this, i] { Command1_Click(i); });
    buttons->addWidget(Command1[i]);
  }
  grid->addLayout(buttons, 11, 0, 1, 3);
}

void UserProp::BuildMenuPage(QWidget* page) {
  auto* grid = new QGridLayout(page);
  grid->addWidget(new QLabel(QStringLiteral("基本メニュー"), page), 0, 0);
  grid->addWidget(new QLabel(QStringLiteral("追加メニュー"), page), 0, 1);
  List1 = new QListWidget(page);
  List2 = new QListWidget(page);
  grid->addWidget(List1, 1, 0);
  grid->addWidget(List2, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  const char* captions[] = {"登録", "元に戻す", "閉じる"};
  for (int i = 0; i < 3; ++i) {
    Command3[i] = new QPushButton(QString::fromUtf8(captions[i]), page);
    Command3[i]->setAutoDefault(false);
    connect(Command3[i], &QPushButton::clicked, this, [this, i] { Command3_Click(i); });
    buttons->addWidget(Command3[i]);
  }
  grid->addLayout(buttons, 2, 0, 1, 2);
}

void UserProp::BuildMembershipPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  ListView1 = new QTreeWidget(page);
  ListView1->setRootIsDecorated(false);
  // ShowMembership and ListView1_ItemClick address these columns by number, so their order must
  // not change on its own.
  ListView1->setHeaderLabels({QStringLiteral("所属グループ"), QStringLiteral("役職"),
                              QStringLiteral("ﾌﾟﾗｲﾏﾘ"), QStringLiteral("所属開始日"),
                              QStringLiteral("所属終了日")});
  // The edit boxes follow the current row, however it became current (a click, the arrow
  // keys, a delete): 登録 writes them to that row.
  connect(ListView1, &QTreeWidget::itemClicked, this, [this] { ListView1_ItemClick(); });
  connect(ListView1, &QTreeWidget::currentItemChanged, this, [this] { ListView1_ItemClick(); });
  layout->addWidget(ListView1);
  // The edit area: each date reads as one piece, "YYYY 年 MM 月 DD 日".
  auto* editBox = new QGroupBox(QStringLiteral("所属編集"), page);
  auto* edit = new QFormLayout(editBox);
  Combo1 = new QComboBox(editBox);
  Combo1->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  auto* postRow = new QHBoxLayout;
  postRow->addWidget(Combo1);
  postRow->addStretch();
  edit->addRow(QStringLiteral("役職"), postRow);
  Check2 = new QCheckBox(QStringLiteral("ﾌﾟﾗｲﾏﾘ"), editBox);
  edit->addRow(QStringLiteral("区分"), Check2);
  const char* units[] = {"年", "月", "日"};
  for (int d = 0; d < 2; ++d) {
    auto* row = new QHBoxLayout;
    for (int k = 0; k < 3; ++k) {
      // Boxes 0 to 2 take year, month and day of the start, boxes 3 to 5 those of the end: d = 1
      // and k = 2 gives box 5, the end day.
      const int i = d * 3 + k;
      Text3[i] = Edit(editBox, k == 0 ? 4 : 2);
      // Wide enough for its digits, no wider.
      const QString sample = k == 0 ? QStringLiteral("0000") : QStringLiteral("00");
      Text3[i]->setFixedWidth(Text3[i]->fontMetrics().horizontalAdvance(sample) + 16);
      row->addWidget(Text3[i]);
      row->addWidget(new QLabel(QString::fromUtf8(units[k]), editBox));
    }
    if (d == 0) row->addWidget(new QLabel(QStringLiteral("～"), editBox));
    row->addStretch();
    edit->addRow(d == 0 ? QStringLiteral("開始日") : QStringLiteral("終了日"), row);
  }
  layout->addWidget(editBox);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  const char* captions[] = {"登録", "削除", "閉じる"};
  for (int i = 0; i < 3; ++i) {
    Command2[i] = new QPushButton(QString::fromUtf8(captions[i]), page);
    Command2[i]->setAutoDefault(false);
    connect(Command2[i], &QPushButton::clicked, this, [this, i] { Command2_Click(i); });
    buttons->addWidget(Command2[i]);
  }
  layout->addLayout(buttons);
}

// Brings the dialog back to the state of an existing user with all three tabs. A dialog for a new
// user must be cut down to one tab after this call, because Command1_Click recognises a new user
// by the tab count.
void UserProp::Reset() {
  setWindowTitle(QStringLiteral("ユーザー情報"));
  closed = false;
  // Removing and adding tabs changes the current tab, and each change would run TabStrip1_Click on
  // a half-rebuilt strip. The signals are held back, and the method is called once at the end.
  const QSignalBlocker block(TabStrip1);
  while (TabStrip1->count() > 0) TabStrip1->removeTab(0);
  TabStrip1->addTab(QStringLiteral("ユーザー情報"));
  TabStrip1->addTab(QStringLiteral("メニュー利用"));
  TabStrip1->addTab(QStringLiteral("所属情報"));
  TabStrip1->setCurrentIndex(0);
  for (auto* t : Text1) {
    ClearBox(t);
    Lock(t, false);
    t->show();
  }
  Text2->clear();
  Text2->hide();
  // LoadUser keeps the stored mail use in Text4, the alias flag in Text5, the mail value in Text6
  // and updKbn in Text7. Values left from another user would go out as old values or decide about
  // checks.
  Text4.clear();
  Text5.clear();
  Text6.clear();
  Text7.clear();
  loaded.reset();
  unsettledInsert_.clear();
  Check1->setChecked(false);
  Check1->setEnabled(true);
  Combo2->setCurrentIndex(0);
  Lock(Combo2, false);
  Command1[1]->setText(QStringLiteral("元に戻す"));
  List1->clear();
  List2->clear();
  loadedMenus_.clear();
  // Until LoadMenus has received a record, this flag makes Command3_Click refuse to save.
  menusLoaded_ = false;
  ListView1->clear();
  Combo1->clear();
  Check2->setChecked(false);
  // A plain clear is enough here: the date boxes are filled with setText, not ShowStored, so their
  // typing limit is never widened.
  for (auto* t : Text3) t->clear();
  for (auto* b : Command2) b->setEnabled(true);
  for (auto* p : picInfoTable) p->setEnabled(true);
  FitMembershipList();
  TabStrip1_Click();
}

// Shows the page of the current tab and hides and disables the others. Pages without a tab, as for
// a new user with only one, are hidden by the second loop.
void UserProp::TabStrip1_Click() {
  const int current = TabStrip1->currentIndex();
  for (int i = 0; i < TabStrip1->count() && i < 3; ++i) {
    picInfoTable[i]->setVisible(i == current);
    picInfoTable[i]->setEnabled(i == current);
  }
  for (int i = TabStrip1->count(); i < 3; ++i) picInfoTable[i]->setVisible(false);
  // Each page has a 登録 button of its own. The default mark is taken from all three before the
  // visible page's button gets it, so Enter does not trigger a button on a hidden page.
  std::array<QPushButton*, 3>* buttons =
      current == 0 ? &Command1 : (current == 1 ? &Command3 : &Command2);
  for (auto* b : {Command1[0], Command2[0], Command3[0]}) b->setDefault(false);
  (*buttons)[0]->setDefault(true);
}

// ---------------------------------------------------------------------------------------------
// User dialog: user page

bool UserProp::Refuse(const std::string& text, QLineEdit* focus) {
  // Returns false in all cases, so that a check can show its message, set the focus and fail in
  // one return statement.
  MsgBox(text, MsgButtons::Ok, MsgIcon::Exclamation);
  if (focus) focus->setFocus();
  return false;
}

// Stops at the first rule that is broken, so the user sees one message at a time. The user ID is
// checked only for a new user.
bool UserProp::SaveChecks(bool newMode) {
  const std::string taboo = "\" , < , > , ' の文字は入力できません。";
  const std::string id = S(Text1[0]), kj = S(Text1[1]), kn = S(Text1[2]), dsp = S(Text1[3]);
  const std::string pw = S(Text1[4]), pw2 = S(Text1[5]), mail = S(Text1[6]);
  // A length check refuses only a value the user typed: a stored value longer than the typing
  // limit (the service takes more) is shown whole and goes back unchanged.
  auto tooLong = [&](QLineEdit* box, std::string UserProperty::*field, int limit) {
    const std::string v = S(box);
    // With a limit of 10, a stored display name of 14 characters passes while it is unchanged;
    // edited down to 12 it is refused, because it no longer equals the loaded value. For a new
    // user the limit applies without exception.
    return CharLength(v) > limit && (newMode || !loaded || v != (*loaded).*field);
  };
  if (newMode) {
    if (!CheckHalfStr(id)) return Refuse("ユーザーIDは、半角英数で入力してください。", Text1[0]);
    if (CharLength(id) < 3 || CharLength(id) > 8) {
      return Refuse("ユーザーIDは、３文字以上８文字以下で入力してください。", Text1[0]);
    }
  }
  if (!CheckTabooStr(kj)) return Refuse(taboo, Text1[1]);
  if (kj.empty()) return Refuse("氏名(漢字)を入力してください。", Text1[1]);
  if (tooLong(Text1[1], &UserProperty::nameKj, 50)) return Refuse("氏名(漢字)の文字数は、最大50文字です。", Text1[1]);
  if (kn.empty()) return Refuse("氏名(カナ)を入力してください。", Text1[2]);
  if (!CheckFirstKanaStr(kn)) {
    return Refuse("氏名(カナ)で一文字目に使用できない文字が使われています。", Text1[2]);
  }
  if (!CheckKanaStr(kn)) {
    return Refuse("氏名(カナ)は、全角カナまたは半角カナで入力してください。", Text1[2]);
  }
  if (!CheckTabooStr(kn)) return Refuse(taboo, Text1[2]);
  if (tooLong(Text1[2], &UserProperty::nameKn, 50)) return Refuse("氏名(カナ)の文字数は、最大50文字です。", Text1[2]);
  if (!CheckTabooStr(dsp)) return Refuse(taboo, Text1[3]);
  if (tooLong(Text1[3], &UserProperty::dspName, 10)) return Refuse("表示用名称の文字数は、最大10文字です。", Text1[3]);
  if (pw.empty()) return Refuse("パスワードを入力してください。", Text1[4]);
  // The masked password stands for one the user did not change, so it is exempt from the letter
  // and digit rule. The length rule below still applies to it.
  if (pw != kMaskedPassword && !CheckHalfStr(pw)) {
    return Refuse("パスワードは、半角英数で入力してください。", Text1[4]);
  }
  if (CharLength(pw) < 4 || CharLength(pw) > 8) {
    // The result of Refuse is not returned directly because the confirmation box has to be emptied
    // as well; both boxes must then be filled in again alike.
    Refuse("パスワードは、４文字以上８文字以下で入力してください。", Text1[4]);
    Text1[5]->clear();
    return false;
  }
  if (pw2 != pw) {
    Text1[5]->clear();
    return Refuse("パスワードの確認をもう一度行ってください。", Text1[5]);
  }
  const InitialSetFlg& set = Settings();
  // The mail address rules are skipped for an existing user when DBFlg is "1" and the loaded
  // updKbn is not "4". In mail mode "2" LoadUser locks the address box in that case, provided
  // updKbn is not empty, so the user could not correct the value.
  const bool mailChecks = !(set.DBFlg == "1" && !newMode && Text7 != "4");
  if (mailChecks) {
    if (tooLong(Text1[6], &UserProperty::mail, 50)) return Refuse("メールアドレスの文字数は、最大50文字です。", Text1[6]);
    const std::string noSpace = kCrLf + kCrLf + "スペースは使用できません。";
    const std::string useChars =
        "メールアドレスには半角英数、_（アンダースコア）、-（ハイフン）を使用してください。";
    if (Check1->isEnabled() && Check1->isChecked()) {
      if (mail.empty()) {
        return Refuse("エイリアスを使用する場合はメールアドレスを入力してください。", Text1[6]);
      }
      if (mail == S(Text1[0])) {
        return Refuse("ユーザーIDとメールアドレス(エイリアス)を同じにすることはできません。", Text1[6]);
      }
      static const std::string kAlias =
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890_-.";
      // The alias set has no @ sign, so a complete address fails here. In that case the message
      // offers the part before the sign as the good example and the whole entry as the bad one.
      if (mail.find_first_not_of(kAlias) != std::string::npos) {
        const auto at = mail.find('@');
        if (at != std::string::npos) {
          return Refuse(useChars + noSpace + kCrLf + kCrLf +
                            "また、エイリアスとして使用する際は、アカウントのみ指定してください。" +
                            kCrLf + "良い例）" + mail.substr(0, at) + kCrLf + "悪い例）" + mail,
                        Text1[6]);
        }
        return Refuse(useChars + noSpace, Text1[6]);
      }
    } else if (Check1->isEnabled()) {
      // CheckFullSizeChar would refuse both kinds of space too, but only with its general message;
      // testing for them first lets the user know what is wrong.
      if (mail.find(' ') != std::string::npos) {
        return Refuse("メールアドレスに半角スペースが入っています。" + noSpace, Text1[6]);
      }
      if (mail.find("　") != std::string::npos) {
        return Refuse("メールアドレスに全角スペースが入っています。" + noSpace, Text1[6]);
      }
      if (!CheckFullSizeChar(mail)) return Refuse("メールアドレスは、半角英数で入力してください。", Text1[6]);
    } else if (!CheckFullSizeChar(mail)) {
      return Refuse("メールアドレスは、半角英数で入力してください。", Text1[6]);
    }
    // Entry 0 means no mail use, which contradicts both an address and the alias mark. The rule
    // applies only while the check box can be changed.
    if (Check1->isEnabled() && Combo2->currentIndex() == 0 && (!mail.empty() || Check1->isChecked())) {
      return Refuse("｢ メール利用なし ｣の場合は" + kCrLf + kCrLf +
                        "｢ メールアドレスの入力 ｣と｢ エイリアスとして使用にチェック ｣はできません。",
                    Text1[6]);
    }
  }
  // The sender name is checked only in mail mode "2"; in other modes LoadUser locks its box.
  if (set.gstrMailMode == "2") {
    if (!CheckTabooStr(S(Text1[9]))) return Refuse(taboo, Text1[9]);
    if (tooLong(Text1[9], &UserProperty::mailName, 50)) return Refuse("メール送信者名の文字数は、最大50文字です。", Text1[9]);
  }
  if (!CheckTabooStr(S(Text1[7]))) return Refuse(taboo, Text1[7]);
  if (tooLong(Text1[7], &UserProperty::extTel, 10)) return Refuse("内線番号の文字数は、最大10文字です。", Text1[7]);
  if (!CheckTabooStr(S(Text1[8]))) return Refuse(taboo, Text1[8]);
  if (tooLong(Text1[8], &UserProperty::postName, 10)) return Refuse("役職名の文字数は、最大10文字です。", Text1[8]);
  return true;
}

void UserProp::Command1_Click(int index) {
  if (index == 2) return Unload();
  if (index == 1) {
    GetUserProperty(S(Text2));
    return;
  }
  if (index != 0) return;
  // One tab means that the user is not stored yet. A successful insert adds the second tab below,
  // so the next click on 登録 in the same opening is handled as an update.
  const bool newMode = TabStrip1->count() == 1;
  if (RefuseUnloaded(newMode || loaded, "ユーザー情報")) return;
  if (!SaveChecks(newMode)) return;
  if (MsgBox(MakeDspMsg(newMode ? "1" : "2"), MsgButtons::OkCancel, MsgIcon::Question,
             "ユーザー情報") != MsgAnswer::Ok) {
    return;
  }
  const std::string mailFl = Check1->isChecked() ? "1" : "0";
  const std::string position = std::to_string(Combo2->currentIndex());
  const bool comboOn = Combo2->isEnabled();
  // The list position is sent when the box is open, and also for an existing user in mail mode "2"
  // whose box is locked; otherwise "0" is sent. For a locked box ConfirmUserOverStored then
  // replaces it by the stored value if there is one.
  const std::string mailUse = comboOn || (!newMode && Settings().gstrMailMode == "2") ? position : "0";
  UserValues v;
  v.userId = S(Text1[0]);
  v.nameKj = S(Text1[1]);
  v.nameKn = S(Text1[2]);
  v.password = S(Text1[4]);
  v.mail = S(Text1[6]);
  v.mailFl = mailFl;
  v.extTel = S(Text1[7]);
  v.postName = S(Text1[8]);
  v.dspName = S(Text1[3]);
  v.mailUse = mailUse;
  // The loaded mail values go with a change only while the mail-use box is open to it.
  if (!newMode && comboOn) {
    v.oldMailUse = Text4;
    v.oldAliasFl = Text5;
    v.oldAlias = Text6;
  }
  v.mailName = S(Text1[9]);
  if (!newMode && loaded && !ConfirmUserOverStored(v, comboOn)) return;
  const int result = newMode ? InsertUser(v) : UpdateUser(v);
  if (result != 0) return;
  // An update closes the dialog. A new user goes on to the menu page instead, which is what the
  // confirmation text announced.
  if (!newMode) return Unload();
  picInfoTable[1]->setEnabled(true);
  TabStrip1->insertTab(1, QStringLiteral("メニュー利用"));
  Command1[1]->setText(QStringLiteral("元に戻す"));
  // Text2 holds the ID that 元に戻す and the membership page use, so it must be set as soon as the
  // user exists.
  Text2->setText(Text1[0]->text());
  TabStrip1->setCurrentIndex(1);
  TabStrip1_Click();
  // Reading the new user back fills loaded and the old mail values; without that, a second 登録
  // would be refused as not loaded. GetMenuProperty does the same for the menu page.
  GetUserProperty(S(Text1[0]));
  GetMenuProperty(S(Text1[0]));
}

// Returns true when v holds the merged values and may be sent. Call it only with loaded set, as it
// is dereferenced without a test. It also settles the mail values that go along with the change.
bool UserProp::ConfirmUserOverStored(UserValues& v, bool comboOn) {
  // Another administrator may have saved this user since the dialog loaded it.
  UserProperty now;
  // Each successful read replaces now, including the one after the question, so the old mail
  // values set below come from the latest state and not from the first read.
  auto read = [&]() -> bool {
    const auto stored = Client().GetUserProperty(v.userId);
    if (stored.Failed()) {
      MsgBox(FailureText("ユーザー情報取得でエラーが発生しました", stored.error), MsgButtons::Ok,
             MsgIcon::None, "ユーザー情報");
      return false;
    }
    if (!stored.value || stored.value->userId.empty()) {
      MsgBox("このユーザーは削除されています。", MsgButtons::Ok, MsgIcon::Exclamation,
             "ユーザー情報");
      return false;
    }
    now = *stored.value;
    return true;
  };
  if (!read()) return false;
  const UserProperty& was = *loaded;
  // An empty flag and "0" mean the same, and an empty mail use shows as the default from the
  // settings. Bringing both sides to one form prevents a question about a change that nobody made.
  auto flag = [](const std::string& f) { return std::string(f == "1" ? "1" : "0"); };
  const std::string defaultUse = Settings().gstrMailUseFlg;
  auto use = [&](const std::string& f) { return f.empty() ? defaultUse : f; };
  // The order must match the fields below. The alias flag and the mail use are appended only when
  // the mail-use box is open, and the fields follow the same condition, so positions 8 and 9 are
  // not used otherwise.
  auto values = [&](const UserProperty& u) {
    std::vector<std::string> all = {u.nameKj,  u.nameKn, u.dspName,  u.password,
                                    u.mail,    u.extTel, u.postName, u.mailName};
    if (comboOn) {
      all.push_back(flag(u.imailFlg));
      all.push_back(use(u.mailUseFlg));
    }
    return all;
  };
  const std::vector<std::string> first = values(now);
  std::vector<SavedField> fields = {
      {"氏名（漢字）", &v.nameKj, was.nameKj, first[0]},
      {"氏名（カナ）", &v.nameKn, was.nameKn, first[1]},
      {"表示用名称", &v.dspName, was.dspName, first[2]},
      {"パスワード", &v.password, was.password, first[3], true},
      {"メールアドレス", &v.mail, was.mail, first[4]},
      {"内線番号", &v.extTel, was.extTel, first[5]},
      {"役職名", &v.postName, was.postName, first[6]},
      {"ﾒｰﾙ送信者名", &v.mailName, was.mailName, first[7]},
  };
  if (comboOn) {
    fields.push_back({"ｴｲﾘｱｽとして使用", &v.mailFl, flag(was.imailFlg), first[8]});
    fields.push_back({"メール利用", &v.mailUse, use(was.mailUseFlg), first[9]});
  }
  const Reread reread = [&]() -> std::optional<std::vector<std::string>> {
    if (!read()) return std::nullopt;
    return values(now);
  };
  if (!ConfirmOverStored("ユーザー情報", fields, reread)) {
    GetUserProperty(v.userId);
    return false;
  }
  // The mail server is changed from what is stored now, not from what was loaded.
  if (comboOn) {
    // The old mail use is passed on raw, even when it is empty; the default is used only for
    // showing and comparing.
    v.oldMailUse = now.mailUseFlg;
    v.oldAliasFl = flag(now.imailFlg);
    v.oldAlias = now.mail;
  } else {
    // A locked mail box is not this dialog's to change: it sends the stored value back (only
    // a value never stored takes what the box shows), so a save of other fields never turns
    // mail use or the alias flag off behind the user's back.
    const bool mode2 = Settings().gstrMailMode == "2";
    // With "2" stored and the locked box standing on entry 0, "2" is sent. If nothing was ever
    // stored, the default is sent in mail mode "2" and "0" in the other modes.
    v.mailUse = !now.mailUseFlg.empty() ? now.mailUseFlg : mode2 ? defaultUse : "0";
  }
  if (!Check1->isEnabled()) v.mailFl = flag(now.imailFlg);
  return true;
}

// Returns 0 when the user is stored, also when only the read-back proves it, and -1 when the
// dialog has to stay open.
int UserProp::InsertUser(const UserValues& values) {
  const ChartClient client = Client();
  const Status sent = client.InsertUser(values);
  if (!sent.Failed()) return 0;
  const std::string sentence = "ユーザーの登録でエラーが発生しました";
  // The case is recognised by the wording of the service's message, so this fragment must follow
  // that wording. It matters only for the very ID whose earlier insert was left undecided.
  if (RefusedByService(sent.error) && sent.error.find("入力された【ユーザーID】は") != std::string::npos &&
      unsettledInsert_ == values.userId) {
    // The service's words ask for another user ID: but the user holding this one may be the
    // one this dialog's earlier 登録 stored, and a new ID would register the person twice.
    MsgBox(FailureText(sentence, sent.error) + kCrLf + kCrLf + "この画面で先に行った登録は、応答が" +
               "なかったため、済んだかどうか分かっていません。ユーザーID「" + values.userId +
               "」のユーザーは、その登録で作られたものかもしれません。" + kCrLf +
               "同じ人を別のユーザーIDで登録する前に、この画面を閉じてユーザー一覧でユーザー「" +
               values.userId + "」の登録内容を確かめてください。",
           MsgButtons::Ok, MsgIcon::None, "ユーザー情報");
    return -1;
  }
  // An error that is not the service's own refusal leaves open whether the insert was carried out.
  // The ID is remembered until Reset, so that a later refusal of the same ID can be explained.
  if (!RefusedByService(sent.error)) unsettledInsert_ = values.userId;
  return ShowSettled(sentence, sent.error, "ユーザー「" + values.userId + "」の登録",
                     "ユーザー情報", [&] { return ReadUserChange(client, values, true); })
             ? 0
             : -1;
}

int UserProp::UpdateUser(const UserValues& values) {
  const ChartClient client = Client();
  const Status sent = client.UpdateUser(values);
  if (!sent.Failed()) return 0;
  return ShowSettled("ユーザーの更新でエラーが発生しました", sent.error,
                     "ユーザー「" + values.userId + "」の更新", "ユーザー情報",
                     [&] { return ReadUserChange(client, values, false); })
             ? 0
             : -1;
}

// Here the wanted state is absence: the delete counts as done when the read-back finds no user.
int UserProp::DeleteUser(const UserValues& values) {
  const ChartClient client = Client();
  const Status sent = client.DeleteUser(values);
  if (!sent.Failed()) return 0;
  return ShowSettled("ユーザーの削除でエラーが発生しました", sent.error,
                     "ユーザー「" + values.userId + "」の削除", "ユーザー情報", [&] {
                       return ReadUser(client, values.userId,
                                       [](const UserProperty* u) { return !u; });
                     })
             ? 0
             : -1;
}

// Builds the confirmation text. When mail use is switched off or on, it also announces which of
// the menus 23 and 07 will lose or get their tick; it changes no tick itself.
std::string UserProp::MakeDspMsg(const std::string& strKbn) const {
  const InitialSetFlg& s = Settings();
  // Each mark has three states: "-1" when the settings flag is "0", "1" when the menu is ticked,
  // and otherwise "0". For a new user there are no ticks yet, so a settings flag of "1" stands for
  // ticked.
  std::string m23 = s.gstrMenu23Flg == "0" ? "-1" : "0";
  std::string m07 = s.gstrMenu07Flg == "0" ? "-1" : "0";
  std::string msg = strKbn == "1" ? "ユーザー情報を登録します。" + kCrLf + kCrLf +
                                        "続けて、メニュー利用の設定を行います。よろしいですか？"
                                  : "ユーザー情報を登録します。よろしいですか？";
  // Text4 is empty for a new user and so counts as different from "0": choosing entry 0 then means
  // switched off. Loaded "2" with entry 0 chosen is switched off too, and loaded "0" with entry 3
  // is switched on.
  const bool switchedOff = Text4 != "0" && Combo2->currentIndex() == 0;
  const bool switchedOn = Text4 == "0" && Combo2->currentIndex() != 0;
  if (!switchedOff && !switchedOn) return msg;
  std::string name23, name07;
  long pos23 = 0, pos07 = 0;
  // An unreadable or oversized position counts as 0, so that a bad setting cannot end the
  // confirmation with an exception.
  auto number = [](const std::string& t) {
    try {
      return std::stol(t);
    } catch (...) {
      return 0L;
    }
  };
  if (strKbn == "1") {
    if (s.gstrMenu23Flg == "1") {
      m23 = "1";
      name23 = s.gstrMenu23Name;
      pos23 = number(s.gstrMenu23Idx);
    }
    if (s.gstrMenu07Flg == "1") {
      m07 = "1";
      name07 = s.gstrMenu07Name;
      pos07 = number(s.gstrMenu07Idx);
    }
  } else {
    // For an existing user the names and ticks come from the menu page. Codes are kept there as
    // numbers, so menu 07 is found as 7.
    for (int i = 0; i < List1->count(); ++i) {
      QListWidgetItem* it = List1->item(i);
      const int code = it->data(Qt::UserRole).toInt();
      const bool ticked = it->checkState() == Qt::Checked;
      if (code == 23) {
        name23 = it->text().toStdString();
        pos23 = i;
        if (ticked) m23 = "1";
      } else if (code == 7) {
        name07 = it->text().toStdString();
        pos07 = i;
        if (ticked) m07 = "1";
      }
    }
  }
  // The two names are given in the order of their positions, so the message lists them as the menu
  // does.
  const bool lower23 = pos23 < pos07;
  const std::string first = lower23 ? name23 : name07;
  const std::string second = lower23 ? name07 : name23;
  const bool mode2 = s.gstrMailMode == "2", add1 = s.gstrMailAddUseFlg == "1",
             add0 = s.gstrMailAddUseFlg == "0";
  if (switchedOff) {
    int row = 0;  // 1 menu 23, 2 menu 07, 3 both
    // With both menus ticked in mail mode "2", an add-use flag of "1" gives row 1 (menu 23 only)
    // and a flag of "0" gives row 3 (both). With only menu 07 ticked, mode "2" and flag "0" lead
    // to row 2; if no row fits, the text stays as it was.
    if (m23 == "1" && (m07 != "1" || (mode2 && add1))) {
      row = 1;
    } else if (m07 == "1" && mode2 && add0 && (m23 == "0" || m23 == "-1")) {
      row = 2;
    } else if (m07 == "1" && mode2 && add0 && m23 == "1") {
      row = 3;
    }
    if (row == 1 || row == 2) {
      const std::string name = row == 1 ? name23 : name07;
      msg += strKbn == "1" ? kCrLf + kCrLf + "※ ｢ メール利用なし ｣ユーザーのため、｢ " + name +
                                 " ｣のチェックをはずします。"
                           : kCrLf + kCrLf + "※ ｢ メール利用なし ｣ユーザーのため" + kCrLf +
                                 "    メニュー利用 ｢ " + name + " ｣のチェックをはずします。";
    } else if (row == 3) {
      msg += kCrLf + kCrLf + "※  ｢ メール利用なし ｣ユーザーのため" + kCrLf +
             (strKbn == "1" ? "     ｢ " : "     メニュー利用 ｢ ") + first + " ｣と｢ " + second +
             " ｣のチェックをはずします。";
    }
  } else if (strKbn == "2") {
    int row = 0;
    // The mirror of the case above, looking for menus without a tick. A mark of "-1" is not "0",
    // so a menu with that mark is not announced for ticking.
    if (m23 == "0" && (m07 != "0" || (mode2 && add1))) {
      row = 1;
    } else if (m07 == "0" && mode2 && add0 && (m23 == "1" || m23 == "-1")) {
      row = 2;
    } else if (m07 == "0" && mode2 && add0 && m23 == "0") {
      row = 3;
    }
    const std::string head =
        kCrLf + kCrLf + "※ ｢ メール利用なし ｣から｢ メール利用あり ｣に変更したため" + kCrLf;
    if (row == 1 || row == 2) {
      msg += head + "    メニュー利用 ｢ " + (row == 1 ? name23 : name07) + " ｣にチェックをつけます。";
    } else if (row == 3) {
      msg += kCrLf + kCrLf + "※  ｢ メール利用なし ｣から｢ メール利用あり ｣に変更したため" + kCrLf +
             "     メニュー利用 ｢ " + first + " ｣と｢ " + second + " ｣にチェックをつけます。";
    }
  }
  return msg;
}

int UserProp::LoadUser(const std::string& userId, const ChartClient& client) {
  // This local result hides the member of the same name. The member is set through this only after
  // both checks have passed, so a failed reload keeps the record that earlier comparisons rest on.
  const auto loaded = client.GetUserProperty(userId);
  if (loaded.Failed()) {
    MsgBox(FailureText("ユーザー情報取得でエラーが発生しました", loaded.error), MsgButtons::Ok,
           MsgIcon::None, "ユーザー情報");
    return -1;
  }
  if (!loaded.value || loaded.value->userId.empty()) {
    MsgBox("このユーザーは削除されています。", MsgButtons::Ok, MsgIcon::Exclamation, "ユーザー情報");
    return -1;
  }
  const UserProperty& u = *loaded.value;
  this->loaded = u;
  const InitialSetFlg& s = Settings();
  ShowStored(Text1[0], u.userId);
  ShowStored(Text1[1], u.nameKj);
  ShowStored(Text1[2], u.nameKn);
  ShowStored(Text1[3], u.dspName);
  // The password goes into both boxes, so an untouched password passes the confirmation check.
  ShowStored(Text1[4], u.password);
  ShowStored(Text1[5], u.password);
  ShowStored(Text1[6], u.mail);
  ShowStored(Text1[9], u.mailName);
  if (s.gstrMailMode == "2") {
    Text6 = u.mail;
    Check1->setEnabled(true);
    Lock(Combo2, false);
    Check1->setChecked(u.imailFlg == "1");
    Text5 = Check1->isChecked() ? "1" : "0";
    const std::string use = u.mailUseFlg.empty() ? s.gstrMailUseFlg : u.mailUseFlg;
    // A value outside the four entries leaves the box as it was.
    if (use.size() == 1 && use[0] >= '0' && use[0] <= '3') Combo2->setCurrentIndex(use[0] - '0');
    // The raw stored value is kept even when it is empty and the box shows the default. MakeDspMsg
    // compares with this value, not with what the box showed at first.
    Text4 = u.mailUseFlg;
    Lock(Text1[9], false);
  } else {
    // Outside mail mode "2" the mail settings are locked and the box stands on entry 0; Text4 to
    // Text6 are not filled in this branch.
    Combo2->setCurrentIndex(0);
    Check1->setEnabled(false);
    Lock(Combo2, true);
    Lock(Text1[9], true);
  }
  ShowStored(Text1[7], u.extTel);
  ShowStored(Text1[8], u.postName);
  Text7 = u.updKbn;
  // Has to come after the branch above, which opens these controls for mail mode "2" and would
  // otherwise undo the lock.
  if (s.gstrMailMode == "2" && s.DBFlg == "1" && !Text7.empty() && Text7 != "4") {
    Lock(Text1[6], true);
    Check1->setEnabled(false);
    Lock(Combo2, true);
  }
  return 0;
}

int UserProp::GetUserProperty(const std::string& userId) { return LoadUser(userId, Client()); }

int UserProp::LoadMenus(const std::string& userId, const ChartClient& client) {
  const auto loaded = client.GetMenuProperty(userId);
  if (loaded.Failed()) {
    MsgBox(FailureText("メニュー利用情報取得でエラーが発生しました", loaded.error), MsgButtons::Ok,
           MsgIcon::None, "メニュー利用");
    return -1;
  }
  // No menu record: the page stays empty and offers no save (its ticks would say nothing).
  if (!loaded.value) return 0;
  // This copy is the starting point for the merge in ConfirmMenusOverStored; the ticks in the
  // lists move on from it as the user works.
  loadedMenus_ = loaded.value->menus;
  menusLoaded_ = true;
  ShowStored(Text1[0], loaded.value->userId);
  List1->clear();
  List2->clear();
  for (const MenuEntry& menu : loaded.value->menus) {
    // The codes are compared as text: "70" to "79" go into the second list, while "07" or "23" go
    // into the first.
    QListWidget* list = (menu.code >= "70" && menu.code <= "79") ? List2 : List1;
    auto* item = new QListWidgetItem(Q(menu.name), list);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // The number drops a leading zero, "07" becoming 7; UserMenuText puts it back for the first
    // list.
    item->setData(Qt::UserRole, QString::fromStdString(menu.code).toInt());
    item->setCheckState(menu.enabled ? Qt::Checked : Qt::Unchecked);
  }
  if (List1->count() > 0) List1->setCurrentRow(0);
  if (List2->count() > 0) List2->setCurrentRow(0);
  return 0;
}

int UserProp::GetMenuProperty(const std::string& userId) { return LoadMenus(userId, Client()); }

// ---------------------------------------------------------------------------------------------
// User dialog: membership page

void UserProp::FitMembershipList() {
  // Widths follow the rows present at the moment of the call, so this has to run again whenever
  // row texts change.
  QHeaderView* header = ListView1->header();
  int total = 0;
  for (int c = 0; c < ListView1->columnCount(); ++c) {
    ListView1->resizeColumnToContents(c);
    total += header->sectionSize(c);
  }
  // Room for the frame and for a vertical scroll bar, which would otherwise cover the last
  // column once the rows outgrow the list.
  total += 2 * ListView1->frameWidth() + ListView1->verticalScrollBar()->sizeHint().width();
  ListView1->setMinimumWidth(total);
}

namespace {
// The stored values a membership row keeps beside what it shows.
constexpr int kPostRole = Qt::UserRole + 3, kKbnRole = Qt::UserRole + 4,
              kStartRole = Qt::UserRole + 5, kEndRole = Qt::UserRole + 6;
// Reads from column 0, where ShowMembership keeps the stored values; a role that was not set gives
// an empty text. The row must not be null.
std::string Role(const QTreeWidgetItem* row, int role) {
  return row->data(0, role).toString().toStdString();
}
// An open end is stored in more than one way; all are turned into "99999999", which compares equal
// to itself and sorts after each real date.
std::string OpenEnd(const std::string& end) { return end.empty() || end == "00000000" ? "99999999" : end; }
}  // namespace

std::string UserProp::PostName(const std::string& code) const {
  const int i = code.empty() ? -1 : Combo1->findData(Q(code));
  // A post the box does not know (added after the chart read its post table) shows as its code.
  return i >= 0 ? Combo1->itemText(i).toStdString() : code;
}

// Fills one row: the visible columns get readable text, while the roles keep the raw codes and
// dates on which later comparisons rest. The end role is normalised by OpenEnd, so compare it only
// with values treated the same way.
void UserProp::ShowMembership(QTreeWidgetItem* row, const UserMembership& m,
                              const std::string& today) {
  row->setText(0, Q(m.sectionName));
  row->setData(0, Qt::UserRole, Q(m.sectionCode));
  row->setData(0, Qt::UserRole + 2, Q("M" + m.sectionCode + m.userId + m.userSeq));  // the row's key
  row->setData(0, kPostRole, Q(m.postCode));
  row->setData(0, kKbnRole, Q(m.secKbn));
  row->setData(0, kStartRole, Q(m.start));
  row->setData(0, kEndRole, Q(OpenEnd(m.end)));
  row->setText(1, Q(PostName(m.postCode)));
  row->setText(2, m.secKbn == "1" ? "yes" : "");
  row->setText(3, Q(ShowDate(m.start)));
  // Image 1 marks a membership in force today, 3 one that is not. "YYYYMMDD" texts sort like
  // dates, and both limits count as inside: a membership to "20250331" still has image 1 on that
  // day and image 3 on "20250401". An open end needs only the start to be reached.
  int image = 1;
  if (OpenEnd(m.end) != "99999999") {
    row->setText(4, Q(ShowDate(m.end)));
    if (!(m.start <= today && today <= m.end)) image = 3;
  } else {
    row->setText(4, "");
    if (today < m.start) image = 3;
  }
  row->setIcon(0, QIcon(ChartPicture(image == 1 ? 2 : 5, 16)));
  row->setData(0, Qt::UserRole + 1, image);
}

// False means that the read failed and the user has been told. True with now empty means that the
// membership no longer exists, which each caller reports itself. If several entries match the
// section, the last one is used.
bool UserProp::ReadStoredMembership(QTreeWidgetItem* row, std::optional<UserMembership>& now) {
  const std::string userId = S(Text2), section = row->data(0, Qt::UserRole).toString().toStdString();
  const auto stored = Client().GetUsersGroup(userId);
  if (stored.Failed()) {
    MsgBox(FailureText("所属情報取得でエラーが発生しました", stored.error), MsgButtons::Ok,
           MsgIcon::None, "所属情報");
    return false;
  }
  now.reset();
  for (const UserMembership& m : stored.value) {
    if (!m.userId.empty() && docs::SameCode(m.sectionCode, section)) now = m;
  }
  return true;
}

// The four references carry the typed values in and the merged ones out. On true they may be sent;
// on false nothing may be sent, and the boxes have been filled again from the row unless the first
// read already failed or found no membership.
bool UserProp::ConfirmMembershipOverStored(QTreeWidgetItem* row, std::string& primary,
                                           std::string& post, std::string& start,
                                           std::string& end) {
  // Another administrator may have changed this membership since the page loaded it.
  std::optional<UserMembership> now;
  if (!ReadStoredMembership(row, now)) return false;
  if (!now) {
    MsgBox("この所属は削除されています。", MsgButtons::Ok, MsgIcon::Exclamation, "所属情報");
    return false;
  }
  auto kbn = [](const std::string& k) { return std::string(k == "1" ? "1" : "0"); };
  // Only a text of eight characters is shown with slashes, as Shown cannot handle a short one;
  // others appear as they are. The open end is turned into an empty text, which the question shows
  // as （なし）.
  auto day = [](const std::string& d) { return d.size() == 8 ? Shown(d) : d; };
  auto endDay = [&](const std::string& d) { return d == "99999999" ? std::string() : day(d); };
  auto values = [&](const UserMembership& m) {
    return std::vector<std::string>{m.postCode, kbn(m.secKbn), m.start, OpenEnd(m.end)};
  };
  const std::vector<std::string> first = values(*now);
  // The loaded values come from the row's roles, not from the edit boxes, which the user may have
  // changed. The order must match values: post, primary mark, start, end.
  std::vector<SavedField> fields = {
      {"役職", &post, Role(row, kPostRole), first[0], false,
       [this](const std::string& c) { return PostName(c); }},
      {"ﾌﾟﾗｲﾏﾘ", &primary, kbn(Role(row, kKbnRole)), first[1], false,
       [](const std::string& k) { return std::string(k == "1" ? "プライマリ" : "プライマリ以外"); }},
      {"所属開始日", &start, Role(row, kStartRole), first[2], false, day},
      {"所属終了日", &end, Role(row, kEndRole), first[3], false, endDay},
  };
  bool gone = false;
  const Reread reread = [&]() -> std::optional<std::vector<std::string>> {
    std::optional<UserMembership> again;
    if (!ReadStoredMembership(row, again)) return std::nullopt;
    if (!again) {
      MsgBox("この所属は削除されています。", MsgButtons::Ok, MsgIcon::Exclamation, "所属情報");
      // Remembers that the membership vanished while the question was open, so that the row is not
      // repainted below from an outdated read.
      gone = true;
      return std::nullopt;
    }
    now = again;
    return values(*now);
  };
  if (!ConfirmOverStored("所属情報", fields, reread)) {
    // The row now keeps the current stored values, so the next 登録 starts its comparison from them.
    if (!gone) ShowMembership(row, *now, LocalYmd(0));
    ListView1_ItemClick();
    return false;
  }
  return true;
}

// On false the row may already have been deleted, so the caller must not use it again.
bool UserProp::StillTheMembershipShown(QTreeWidgetItem* row) {
  // A delete removes whatever membership the user has in that section now: it goes ahead only
  // when that is still the one the row shows (another administrator may have changed it, or
  // the user may have been registered again under the same ID).
  std::optional<UserMembership> now;
  if (!ReadStoredMembership(row, now)) return false;
  if (!now) {
    MsgBox("この所属は削除されています。", MsgButtons::Ok, MsgIcon::Exclamation, "所属情報");
    delete row;
    ListView1->setCurrentItem(nullptr);
    ListView1->clearSelection();
    ListView1_ItemClick();
    return false;
  }
  auto kbn = [](const std::string& k) { return k == "1"; };
  // The raw values are compared, not the shown texts: two posts of the same name but with
  // different codes count as a change. Both end dates have passed through OpenEnd, so different
  // spellings of an open end do not.
  if (kbn(Role(row, kKbnRole)) == kbn(now->secKbn) && Role(row, kPostRole) == now->postCode &&
      Role(row, kStartRole) == now->start && Role(row, kEndRole) == OpenEnd(now->end)) {
    return true;
  }
  MsgBox("この所属は、表示した後で変更されています。現在の内容を表示します。" + kCrLf +
             "削除する場合は、内容を確認してから、もう一度操作してください。",
         MsgButtons::Ok, MsgIcon::Exclamation, "所属情報");
  // After the repaint the row agrees with the stored membership, so repeating the delete goes
  // through unless it changes once more.
  ShowMembership(row, *now, LocalYmd(0));
  ListView1_ItemClick();
  return false;
}

void UserProp::ListView1_ItemClick() {
  QTreeWidgetItem* row = ListView1->currentItem();
  if (!row) {
    // No row: nothing the boxes hold may be saved anywhere.
    Combo1->setCurrentIndex(-1);
    Check2->setChecked(false);
    for (auto* t : Text3) t->clear();
    Command2[0]->setEnabled(false);
    return;
  }
  // The boxes now hold this row's values: they may be saved to it.
  Command2[0]->setEnabled(true);
  // Takes characters 0 to 3, 5 to 6 and 8 to 9, as in "2024/04/01"; a part that is missing becomes
  // "00". An empty end column clears its three boxes, and Command2_Click reads empty boxes as
  // "00000000", an open end.
  auto fill = [&](int column, int firstBox) {
    const std::string d = row->text(column).toStdString();
    if (d.empty()) {
      for (int i = 0; i < 3; ++i) Text3[firstBox + i]->clear();
      return;
    }
    Text3[firstBox]->setText(Q(Pad(d.substr(0, 4), 4)));
    Text3[firstBox + 1]->setText(Q(Pad(d.size() > 5 ? d.substr(5, 2) : "", 2)));
    Text3[firstBox + 2]->setText(Q(Pad(d.size() > 8 ? d.substr(8, 2) : "", 2)));
  };
  fill(3, 0);
  fill(4, 3);
  Check2->setChecked(row->text(2) == "yes");
  // The box follows the row's post code; a code it does not know leaves it empty, and 登録
  // then keeps that code.
  const std::string post = Role(row, kPostRole);
  Combo1->setCurrentIndex(post.empty() ? -1 : Combo1->findData(Q(post)));
}

void UserProp::Command2_Click(int index) {
  if (index == 2) return Unload();
  QTreeWidgetItem* row = ListView1->currentItem();
  if (index == 1) {
    if (!row) {
      MsgBox("グループを選択してください。", MsgButtons::Ok, MsgIcon::Exclamation);
      return;
    }
    if (MsgBox("所属情報を削除します。よろしいですか？", MsgButtons::OkCancel, MsgIcon::Question,
               "所属情報") != MsgAnswer::Ok) {
      return;
    }
    if (!StillTheMembershipShown(row)) return;
    // Deletes the current item on success, so row must not be used after this call.
    DeleteMember(S(Text2), row->data(0, Qt::UserRole).toString().toStdString());
    if (ListView1->topLevelItemCount() == 0) {
      Command2[0]->setEnabled(false);
      Command2[1]->setEnabled(false);
    }
    return;
  }
  if (index != 0) return;
  // The boxes "2024", "4" and "1" make "20240401", the form in which dates are checked, compared
  // and stored.
  const std::string start = Pad(S(Text3[0]), 4) + Pad(S(Text3[1]), 2) + Pad(S(Text3[2]), 2);
  if (S(Text3[0]).empty() || !IsCalendarDate(start)) {
    MsgBox("所属開始日を正しく入力してください。", MsgButtons::Ok, MsgIcon::Exclamation);
    Text3[0]->setFocus();
    return;
  }
  std::string end = Pad(S(Text3[3]), 4) + Pad(S(Text3[4]), 2) + Pad(S(Text3[5]), 2);
  // Empty boxes give "00000000" and a typed 9999, 99, 99 gives "99999999". Neither is a calendar
  // day, so both are exempt from the date check.
  const bool openEnd = end == "00000000" || end == "99999999";
  if (!openEnd && (S(Text3[3]).empty() || !IsCalendarDate(end))) {
    MsgBox("所属終了日を正しく入力してください。", MsgButtons::Ok, MsgIcon::Exclamation);
    Text3[3]->setFocus();
    return;
  }
  // Comparing as text works because both sides have eight digits. The zero form of an open end is
  // left out, as it would sort before each start; an end equal to the start is refused.
  if (end != "00000000" && !(start < end)) {
    MsgBox("所属有効期間を正しく入力してください。", MsgButtons::Ok, MsgIcon::None);
    return;
  }
  if (!row) {
    MsgBox("グループを選択してください。", MsgButtons::Ok, MsgIcon::Exclamation);
    return;
  }
  if (MsgBox("所属情報を登録します。よろしいですか？", MsgButtons::OkCancel, MsgIcon::Question,
             "所属情報") != MsgAnswer::Ok) {
    return;
  }
  std::string primary = Check2->isChecked() ? "1" : "0";
  // The post travels as the code kept with the entry, so a post table that changed order
  // meanwhile cannot give the membership another post; an empty box keeps the stored code
  // (one the box cannot show is not erased by a save of the dates).
  std::string post = Combo1->currentIndex() >= 0 ? Combo1->currentData().toString().toStdString()
                                                 : Role(row, kPostRole);
  std::string startSent = start;
  // Normalised before the merge, because the row keeps its end in this form; otherwise an
  // untouched open end would look like a change by the user.
  end = OpenEnd(end);
  if (!ConfirmMembershipOverStored(row, primary, post, startSent, end)) return;
  const std::string section = row->data(0, Qt::UserRole).toString().toStdString();
  if (ChangeMember(S(Text2), section, primary, post, startSent, end) != 0) return;
  UserMembership saved;
  saved.userId = S(Text2);
  saved.sectionCode = section;
  saved.sectionName = row->text(0).toStdString();
  saved.secKbn = primary;
  saved.postCode = post;
  saved.start = startSent;
  saved.end = end;
  // The saved record built above has no userSeq, so ShowMembership would write a key without it.
  // The row's present key is taken first and put back afterwards.
  const QString key = row->data(0, Qt::UserRole + 2).toString();
  ShowMembership(row, saved, LocalYmd(0));
  row->setData(0, Qt::UserRole + 2, key);
  ListView1_ItemClick();
  FitMembershipList();
}

// The end date is passed by reference and comes back normalised. Returns 0 when the change is
// stored; on -1 the current row may have been repainted or even deleted, so the caller should stop
// using it.
int UserProp::ChangeMember(const std::string& userId, const std::string& sectionCode,
                           const std::string& primary, const std::string& postCode,
                           const std::string& start, std::string& end) {
  if (end == "00000000") end = "99999999";
  const ChartClient client = Client();
  const Status sent = client.UpdateMember(sectionCode, userId, primary, postCode, start, end);
  if (sent.error == "ERROR:ALREADYPRIMARY") {
    MsgBox("プライマリ所属は既に存在しています。", MsgButtons::Ok, MsgIcon::Exclamation, "所属情報");
    return -1;
  }
  if (!sent.Failed()) return 0;
  // ReadMembership fills now with the membership found, while read tells whether the read-back
  // gave an answer at all. Both are needed: an empty now without an answer must not remove the
  // row.
  std::optional<UserMembership> now;
  bool read = false;
  const bool done = ShowSettled(
      "所属情報の更新でエラーが発生しました", sent.error, "この所属の更新", "所属情報", [&] {
        ReadBack r = ReadMembership(
            client, userId, sectionCode,
            [&](const UserMembership* m) {
              // The primary marks are compared as yes or no, so an empty mark equals "0"; the ends
              // are compared in normalised form, since end was normalised above.
              return m && (m->secKbn == "1") == (primary == "1") && m->postCode == postCode &&
                     m->start == start && OpenEnd(m->end) == end;
            },
            &now);
        read = r.shownDone.has_value();
        return r;
      });
  // The row shows what was read back, not what it showed before the save.
  if (QTreeWidgetItem* row = ListView1->currentItem(); row && read) {
    if (now) {
      const QString key = row->data(0, Qt::UserRole + 2).toString();
      ShowMembership(row, *now, LocalYmd(0));
      row->setData(0, Qt::UserRole + 2, key);
      ListView1_ItemClick();
      FitMembershipList();
    } else {
      // The read-back succeeded but found no membership, so the row is taken out and the edit
      // boxes are emptied.
      delete row;
      ListView1->setCurrentItem(nullptr);
      ListView1->clearSelection();
      ListView1_ItemClick();
    }
  }
  return done ? 0 : -1;
}

int UserProp::DeleteMember(const std::string& userId, const std::string& sectionCode) {
  // A delete whose reply was not received may be carried out yet (it may wait behind another
  // writer): the memberships are read again and shown as they are, and only a read without the
  // row settles it.
  const ChartClient client = Client();
  const Status sent = client.DeleteMember(sectionCode, userId);
  if (sent.Failed() &&
      !ShowSettled("メンバーの削除でエラーが発生しました", sent.error, "この所属の削除", "所属情報",
                   [&] {
                     return ReadMembership(client, userId, sectionCode,
                                           [](const UserMembership* m) { return !m; });
                   })) {
    return -1;
  }
  // Deleting the item also takes it out of the list. It works on the current row, which the caller
  // must not have changed since it chose the section.
  delete ListView1->currentItem();
  // The list moves its current row on to another membership: no row is current until the
  // user chooses one, so the boxes are emptied and 登録 waits for that choice.
  ListView1->setCurrentItem(nullptr);
  ListView1->clearSelection();
  ListView1_ItemClick();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// User dialog: menu page

std::string UserProp::UserMenuText(bool leaveOut23) const {
  // The text begins with a slash and each ticked code is followed by one: ticks on 1 and 23 give
  // "/01/23/", and no tick at all gives "/". Codes of the first list are filled to two digits.
  std::string text = "/";
  for (QListWidget* list : {List1, List2}) {
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* it = list->item(i);
      if (it->checkState() != Qt::Checked) continue;
      const int code = it->data(Qt::UserRole).toInt();
      if (leaveOut23 && list == List1 && code == 23) continue;
      text += (list == List1 ? Pad(std::to_string(code), 2) : std::to_string(code)) + "/";
    }
  }
  return text;
}

void UserProp::Command3_Click(int index) {
  if (index == 2) return Unload();
  if (index == 1) {
    GetMenuProperty(S(Text1[0]));
    return;
  }
  if (index != 0) return;
  // Ticks for menus the page never showed would turn every one of them off.
  if (RefuseUnloaded(menusLoaded_, "メニュー利用")) return;
  const InitialSetFlg& s = Settings();
  const std::string userId = S(Text1[0]);
  bool noMail = false;
  // In other mail modes noMail stays false, and menu 23 can be ticked freely.
  if (s.gstrMailMode == "2") {
    // Mail use decides whether the mail menu may be ticked: it is judged from the user as
    // stored now, not as loaded (another administrator may have changed it meanwhile).
    const auto stored = Client().GetUserProperty(userId);
    if (stored.Failed()) {
      MsgBox(FailureText("ユーザー情報取得でエラーが発生しました", stored.error), MsgButtons::Ok,
             MsgIcon::None, "メニュー利用");
      return;
    }
    if (!stored.value || stored.value->userId.empty()) {
      MsgBox("このユーザーは削除されています。", MsgButtons::Ok, MsgIcon::Exclamation, "メニュー利用");
      return;
    }
    // An empty value counts as 0 ("no mail use").
    auto none = [](const std::string& use) { return use.empty() || use == "0"; };
    noMail = none(stored.value->mailUseFlg);
    if (noMail != none(Text4)) {
      // Taking over the new value means that the question comes once for each change and not at
      // each further click on 登録. If the user declines, the menus are loaded again.
      Text4 = stored.value->mailUseFlg;
      if (MsgBox("この画面を開いた後で、メール利用が「" +
                     std::string(noMail ? "メール利用なし" : "メール利用あり") + "」に変更されています。" +
                     kCrLf + "この設定のまま、メニュー利用の登録を続けますか？",
                 MsgButtons::OkCancel, MsgIcon::Question, "メニュー利用") != MsgAnswer::Ok) {
        GetMenuProperty(userId);
        return;
      }
    }
  }
  if (noMail) {
    // Only a tick this page made is refused: a mail menu the stored record has on goes back
    // as it is (nothing is changed that the user did not change here).
    bool wasOn = false;
    // Judged from the record as loaded, not from the present tick, which the user may have
    // changed.
    for (const MenuEntry& m : loadedMenus_) {
      if (QString::fromStdString(m.code).toInt() == 23) wasOn = m.enabled;
    }
    for (int i = 0; i < List1->count(); ++i) {
      QListWidgetItem* it = List1->item(i);
      if (it->data(Qt::UserRole).toInt() != 23) continue;
      if (it->checkState() == Qt::Checked && !wasOn) {
        MsgBox("｢ メール利用なし ｣ユーザーのため、｢ " + s.gstrMenu23Name + "にチェック ｣はできません。",
               MsgButtons::Ok, MsgIcon::Exclamation);
        return;
      }
      break;
    }
  }
  if (MsgBox("メニュー利用を登録します。よろしいですか？", MsgButtons::OkCancel, MsgIcon::Question,
             "メニュー利用") != MsgAnswer::Ok) {
    return;
  }
  // Must come before UserMenuText: the merge changes the ticks in the lists, and the text is built
  // from those ticks.
  if (!ConfirmMenusOverStored()) return;
  if (UpdateUserMenu(userId, UserMenuText(false)) == 0) Unload();
}

// Returns true with the merged result already in the check marks. On false nothing may be sent; if
// the first read succeeded, the menus have also been loaded again.
bool UserProp::ConfirmMenusOverStored() {
  // Another administrator may have changed this user's menus since the page loaded them: the
  // page then writes only the ticks it changed, over the current ones.
  const std::string userId = S(Text1[0]);
  auto read = [&]() -> std::optional<std::vector<MenuEntry>> {
    const auto stored = Client().GetMenuProperty(userId);
    if (stored.Failed()) {
      MsgBox(FailureText("メニュー利用情報取得でエラーが発生しました", stored.error), MsgButtons::Ok,
             MsgIcon::None, "メニュー利用");
      return std::nullopt;
    }
    if (!stored.value) {
      MsgBox("このユーザーは削除されています。", MsgButtons::Ok, MsgIcon::Exclamation,
             "メニュー利用");
      return std::nullopt;
    }
    return stored.value->menus;
  };
  const auto stored = read();
  if (!stored) return false;
  // An empty result means that the record does not contain the menu, which is different from a
  // menu switched off.
  auto enabled = [](const std::vector<MenuEntry>& menus, int code) -> std::optional<bool> {
    for (const MenuEntry& m : menus) {
      if (QString::fromStdString(m.code).toInt() == code) return m.enabled;
    }
    return std::nullopt;
  };
  // ConfirmOverStored works on texts, so a tick is turned into the words shown in its question.
  // Neither word is empty, which lets an empty entry in sent mark a menu left out of the merge.
  auto words = [](bool on) { return std::string(on ? "利用する" : "利用しない"); };
  std::vector<QListWidgetItem*> items;
  for (QListWidget* list : {List1, List2}) {
    for (int i = 0; i < list->count(); ++i) items.push_back(list->item(i));
  }
  std::vector<std::string> sent(items.size());  // fixed size: the fields point into it
  std::vector<SavedField> fields;
  std::vector<int> codes;  // each field's menu
  for (size_t i = 0; i < items.size(); ++i) {
    const int code = items[i]->data(Qt::UserRole).toInt();
    const auto was = enabled(loadedMenus_, code), now = enabled(*stored, code);
    // A menu missing from either record cannot be merged; its tick goes out as the page shows it.
    if (!was || !now) continue;
    sent[i] = words(items[i]->checkState() == Qt::Checked);
    fields.push_back({items[i]->text().toStdString(), &sent[i], words(*was), words(*now)});
    codes.push_back(code);
  }
  const Reread reread = [&]() -> std::optional<std::vector<std::string>> {
    const auto again = read();
    if (!again) return std::nullopt;
    std::vector<std::string> values;
    // Going through codes keeps the order of the fields. A menu that has vanished meanwhile gives
    // an empty text, which counts as a change and leads to another question.
    for (int code : codes) {
      const auto now = enabled(*again, code);
      values.push_back(now ? words(*now) : std::string());
    }
    return values;
  };
  if (!ConfirmOverStored("メニュー利用", fields, reread)) {
    GetMenuProperty(userId);
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!sent[i].empty()) {
      // If menu 23 was loaded as on, has been switched off by someone else and was not touched
      // here, its tick is removed now, so the save does not switch it on again.
      items[i]->setCheckState(sent[i] == words(true) ? Qt::Checked : Qt::Unchecked);
    }
  }
  return true;
}

int UserProp::UpdateUserMenu(const std::string& userId, const std::string& menu) {
  const ChartClient client = Client();
  const Status sent = client.ChangeUserMenu(userId, menu);
  if (!sent.Failed()) return 0;
  // The menu text ticks its codes between slashes ("/01/07/"): read back, every menu must be
  // in use exactly when the text ticks it.
  std::vector<std::string> ticked;
  // The leading slash is dropped before splitting, so "/01/07/" is split as "01/07/". The min
  // keeps substr from throwing on an empty text.
  docs::SplitS(menu.substr(std::min<size_t>(1, menu.size())), "/", ticked);
  // Codes are compared as numbers, so "07" and "7" count as the same menu.
  auto number = [](const std::string& code) { return QString::fromStdString(code).toInt(); };
  return ShowSettled("メニューの登録でエラーが発生しました", sent.error, "メニュー利用の登録",
                     "メニュー利用", [&] {
                       return ReadMenus(client, userId, [&](const MenuProperty* m) {
                         if (!m) return false;
                         // One menu that differs in either direction is enough to count the save
                         // as not done: ticked but not in use, or in use without a tick.
                         for (const MenuEntry& e : m->menus) {
                           const bool on = std::any_of(
                               ticked.begin(), ticked.end(),
                               [&](const std::string& t) { return number(t) == number(e.code); });
                           if (on != e.enabled) return false;
                         }
                         return true;
                       });
                     })
             ? 0
             : -1;
}

}  // namespace orgchart
