/*
 * MsgBox hands its box to the current prompter, which CurrentPrompter picks: an installed one
 * first, then the unattended one once a program name is stored, and otherwise real dialogs. The
 * dialog and scripted prompters both look the default button up in ButtonsOf, so they agree on
 * what a default number means. The unattended prompter and the deadline thread finish in
 * SayAndEnd, which ends the process, so neither hands control back.
 */
#include "platform/host/prompter.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace host {

namespace {

// Borrowed, not owned: whoever installs it must keep it alive until SetPrompter(nullptr). Null
// lets CurrentPrompter choose by mode.
Prompter* g_prompter = nullptr;
std::string g_unattended;  // the program's name in unattended mode

// One write of the whole text to standard error, then the end of the process: nothing of the
// program runs after it (no handler, no destructor that could wait).
[[noreturn]] void SayAndEnd(const std::string& text, int status = kUnattendedExit) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  // _Exit may skip flushing stdio buffers, so text still held in one could be lost without this.
  std::fflush(stderr);
  std::_Exit(status);
}

QMessageBox::StandardButton ToStandard(MsgAnswer a) {
  switch (a) {
    case MsgAnswer::Ok: return QMessageBox::Ok;
    case MsgAnswer::Cancel: return QMessageBox::Cancel;
    case MsgAnswer::Abort: return QMessageBox::Abort;
    case MsgAnswer::Retry: return QMessageBox::Retry;
    case MsgAnswer::Ignore: return QMessageBox::Ignore;
    case MsgAnswer::Yes: return QMessageBox::Yes;
    case MsgAnswer::No: return QMessageBox::No;
  }
  return QMessageBox::Ok;
}

QMessageBox::Icon ToIcon(MsgIcon icon) {
  switch (icon) {
    case MsgIcon::None: return QMessageBox::NoIcon;
    case MsgIcon::Critical: return QMessageBox::Critical;
    case MsgIcon::Question: return QMessageBox::Question;
    case MsgIcon::Exclamation: return QMessageBox::Warning;
    case MsgIcon::Information: return QMessageBox::Information;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

// The order counts: a 1-based default number indexes this list, so 2 with YesNo is No. The list is
// never empty, which lets callers take its first or last element unchecked.
std::vector<MsgAnswer> ButtonsOf(MsgButtons buttons) {
  using A = MsgAnswer;
  switch (buttons) {
    case MsgButtons::Ok: return {A::Ok};
    case MsgButtons::OkCancel: return {A::Ok, A::Cancel};
    case MsgButtons::AbortRetryIgnore: return {A::Abort, A::Retry, A::Ignore};
    case MsgButtons::YesNoCancel: return {A::Yes, A::No, A::Cancel};
    case MsgButtons::YesNo: return {A::Yes, A::No};
    case MsgButtons::RetryCancel: return {A::Retry, A::Cancel};
  }
  return {A::Ok};
}

MsgAnswer DialogPrompter::Show(const std::string& text, MsgButtons buttons, MsgIcon icon,
                               const std::string& title, int defaultButton) {
  QMessageBox box(QApplication::activeWindow());
  box.setIcon(ToIcon(icon));
  box.setWindowTitle(title.empty() ? QApplication::applicationName()
                                   : QString::fromStdString(title));
  // The documents write line breaks as CR LF; a dialog shows LF.
  box.setText(QString::fromStdString(text).replace("\r\n", "\n"));
  const auto answers = ButtonsOf(buttons);
  QMessageBox::StandardButtons set;
  for (MsgAnswer a : answers) set |= ToStandard(a);
  box.setStandardButtons(set);
  // From 1-based to an index; zero, negative or too large numbers fall back to the first button.
  // With YesNoCancel, 3 becomes index 2, Cancel, while 4 becomes index 3, past the end, and gives
  // Yes.
  const size_t def = defaultButton >= 1 ? static_cast<size_t>(defaultButton - 1) : 0;
  box.setDefaultButton(ToStandard(answers[def < answers.size() ? def : 0]));
  const int chosen = box.exec();
  for (MsgAnswer a : answers) {
    if (chosen == ToStandard(a)) return a;
  }
  // Closed with Escape or the window's close box: the cancelling answer where there is one.
  for (MsgAnswer a : {MsgAnswer::Cancel, MsgAnswer::No, MsgAnswer::Ok}) {
    for (MsgAnswer b : answers) {
      if (a == b) return a;
    }
  }
  // Only AbortRetryIgnore has none of the three, so this can only give Ignore.
  return answers.back();
}

MsgAnswer ScriptedPrompter::Show(const std::string& text, MsgButtons buttons, MsgIcon icon,
                                 const std::string& title, int defaultButton) {
  MsgAnswer answer;
  if (!answers_.empty()) {
    answer = answers_.front();
    answers_.pop_front();
  } else {
    const auto all = ButtonsOf(buttons);
    const size_t def = defaultButton >= 1 ? static_cast<size_t>(defaultButton - 1) : 0;
    answer = all[def < all.size() ? def : 0];
  }
  shown_.push_back({text, title, icon, buttons, answer});
  // Runs after the answer is taken and the record stored, so it sees this box in Shown(), and an
  // answer it queues serves the next box.
  if (whileShown) whileShown(text);
  return answer;
}

std::vector<std::string> ScriptedPrompter::Texts() const {
  std::vector<std::string> out;
  for (const auto& m : shown_) out.push_back(m.text);
  return out;
}

MsgAnswer UnattendedPrompter::Show(const std::string& text, MsgButtons, MsgIcon,
                                   const std::string& title, int) {
  std::string shown = text;
  // Drops the CR of each CR LF and resumes at the LF now at p; a lone CR stays.
  for (size_t p = 0; (p = shown.find("\r\n", p)) != std::string::npos;) shown.erase(p, 1);
  SayAndEnd(program_ + ": " + (title.empty() ? "" : title + ": ") + shown + "\n");
}

void SetUnattended(const std::string& program, std::chrono::milliseconds deadline) {
  g_unattended = program;
  if (deadline.count() <= 0) return;
  // A thread of its own, so the limit holds whatever the program's own thread waits for.
  std::thread([program, deadline] {
    // Works on its own copy of program, as the caller's string may be gone by now. A started limit
    // cannot be called off; a later call with a deadline adds another thread.
    std::this_thread::sleep_for(deadline);
    // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2, and 2000 ms gives 2999 / 1000 =
    // 2.
    SayAndEnd(program + ": " + std::to_string((deadline.count() + 999) / 1000) +
                  " 秒以内に終わらなかったため、終了しました（見る人のいない実行の上限）。\n",
              kUnattendedLateExit);
  }).detach();
}

void EndUnattended(const std::string& line, int status) { SayAndEnd(line, status); }

const std::string& UnattendedProgram() { return g_unattended; }

Prompter& CurrentPrompter() {
  static DialogPrompter dialogs;
  if (g_prompter) return *g_prompter;
  if (g_unattended.empty()) return dialogs;
  static UnattendedPrompter named(g_unattended);
  return named;
}

void SetPrompter(Prompter* prompter) { g_prompter = prompter; }

MsgAnswer MsgBox(const std::string& text, MsgButtons buttons, MsgIcon icon,
                 const std::string& title, int defaultButton) {
  return CurrentPrompter().Show(text, buttons, icon, title, defaultButton);
}

}  // namespace host
