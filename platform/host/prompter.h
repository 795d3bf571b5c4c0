// Message boxes of the documents go through one seam: the running program shows them as
// dialogs, tests install a ScriptedPrompter that answers them and keeps what was shown.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace host {

enum class MsgIcon { None, Critical, Question, Exclamation, Information };
enum class MsgButtons { Ok, OkCancel, AbortRetryIgnore, YesNoCancel, YesNo, RetryCancel };
// The answer values keep the numbering that the documents' code compares against.
enum class MsgAnswer { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

struct MsgRecord {
  std::string text;
  std::string title;  // as the caller gave it ("" when it named none)
  MsgIcon icon = MsgIcon::None;
  MsgButtons buttons = MsgButtons::Ok;
  MsgAnswer answer = MsgAnswer::Ok;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows the message and answers the button chosen. defaultButton is 1-based.
  virtual MsgAnswer Show(const std::string& text, MsgButtons buttons, MsgIcon icon,
                         const std::string& title, int defaultButton) = 0;
};

// A modal QMessageBox over the active window; an empty title shows the application's name.
class DialogPrompter : public Prompter {
 public:
  MsgAnswer Show(const std::string& text, MsgButtons buttons, MsgIcon icon,
                 const std::string& title, int defaultButton) override;
};

// For tests: answers from a queue (when the queue is empty, the default button), and keeps
// every message shown.
class ScriptedPrompter : public Prompter {
 public:
  MsgAnswer Show(const std::string& text, MsgButtons buttons, MsgIcon icon,
                 const std::string& title, int defaultButton) override;
  // Queues the answer of the next message box.
  ScriptedPrompter& Then(MsgAnswer answer) {
    answers_.push_back(answer);
    return *this;
  }
  const std::vector<MsgRecord>& Shown() const { return shown_; }
  // The texts shown so far, in order.
  std::vector<std::string> Texts() const;
  void Clear() {
    shown_.clear();
    answers_.clear();
    whileShown = nullptr;
  }
  // Answers queued but not used.
  size_t Pending() const { return answers_.size(); }
  // Runs while a box is on the screen (before it is answered): what happens meanwhile.
  std::function<void(const std::string& text)> whileShown;

 private:
  std::deque<MsgAnswer> answers_;
  std::vector<MsgRecord> shown_;
};

// For a run nobody watches (a screenshot): no box can be answered there, so each one is written
// to standard error ("<program>: <title>: <text>") and the program ends at once with status
// kUnattendedExit. Nothing waits for a click that never comes.
inline constexpr int kUnattendedExit = 4;
// The other ends of such a run, each with a status of its own: the server refused the session
// (nobody can log in again; the status of a start without a session), and the run's limit
// passed.
inline constexpr int kUnattendedNoSessionExit = 2;
inline constexpr int kUnattendedLateExit = 5;
// Writes `line` to standard error in one write and ends the process with `status` at once.
[[noreturn]] void EndUnattended(const std::string& line, int status);
class UnattendedPrompter : public Prompter {
 public:
  explicit UnattendedPrompter(std::string program) : program_(std::move(program)) {}
  [[noreturn]] MsgAnswer Show(const std::string& text, MsgButtons buttons, MsgIcon icon,
                              const std::string& title, int defaultButton) override;

 private:
  std::string program_;
};

// Puts the process into unattended mode for the rest of its life: every message box goes to an
// UnattendedPrompter (unless a test set a prompter), the login dialog is never shown (host.h),
// and when the process still runs after `deadline` (from this call; none when it is 0) it says
// so on standard error and ends with kUnattendedLateExit, whatever it waits for. A program calls
// it first without a deadline, then with one where its waits for servers begin.
void SetUnattended(const std::string& program, std::chrono::milliseconds deadline);
// The program name given to SetUnattended; "" when the process is not unattended.
const std::string& UnattendedProgram();

// The prompter in use (a DialogPrompter unless one was set). SetPrompter(nullptr) restores it.
Prompter& CurrentPrompter();
void SetPrompter(Prompter* prompter);

// Sets a prompter for the lifetime of the object.
class ScopedPrompter {
 public:
  explicit ScopedPrompter(Prompter* p) { SetPrompter(p); }
  ~ScopedPrompter() { SetPrompter(nullptr); }
};

// The one call the documents use.
MsgAnswer MsgBox(const std::string& text, MsgButtons buttons = MsgButtons::Ok,
                 MsgIcon icon = MsgIcon::None, const std::string& title = "",
                 int defaultButton = 1);

// The buttons of a set, in order (the first is the default unless told).
std::vector<MsgAnswer> ButtonsOf(MsgButtons buttons);

}  // namespace host
