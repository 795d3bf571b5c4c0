// The browser host of a document: where the document was opened from (its page address,
// given on the command line), going back (which ends the document), navigating to another
// page (opened in the desktop browser, http and https only), and the browser's session with
// the page's server (a saved cookie file, or a login through the groupware login page).
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;
class QLabel;
class QLineEdit;

namespace host {

// "<page address> [--cookie-jar FILE]" (arguments after the program name).
struct CommandLine {
  std::string address;
  std::string cookieJar;
  std::string error;  // non-empty when the arguments cannot be used
};
CommandLine ParseCommandLine(const QStringList& arguments);
// The chart's page, the example of a page address where a program names no page of its own.
inline constexpr const char* kChartPage = "/asp/admin/orgshift/DOCMAIN.VBD";
// The usage line for error output.
// moreOptions (" [--x N]") is the program's own options, shown before the page address; page
// ("/asp/...") is the program's own page, given as the example.
std::string Usage(const std::string& program, const std::string& moreOptions = "",
                  const std::string& page = kChartPage);

// Opens addresses outside the document. Replaceable so tests can record instead.
class Navigator {
 public:
  virtual ~Navigator() = default;
  virtual void Open(const std::string& url, const std::string& frame) = 0;
};
class DesktopNavigator : public Navigator {
 public:
  void Open(const std::string& url, const std::string& frame) override;
};
class RecordingNavigator : public Navigator {
 public:
  void Open(const std::string& url, const std::string& frame) override {
    opened.push_back({url, frame});
  }
  std::vector<std::pair<std::string, std::string>> opened;
};

class BrowserHost {
 public:
  explicit BrowserHost(std::string address);

  // The address of the page the document was opened as. The name is the full address too.
  const std::string& LocationURL() const { return address_; }
  const std::string& LocationName() const { return address_; }

  // Going back one page leaves the document: the event loop (when running) ends with exit
  // status 1, and WentBack() tells a caller that had not started it yet.
  void GoBack();
  bool WentBack() const { return wentBack_; }

  // Navigates frame to location, resolved against the document's address. Only http and https
  // addresses are opened; false for anything else (nothing is opened).
  bool NavigateTo(const std::string& location, const std::string& frame);
  void SetNavigator(Navigator* navigator) { navigator_ = navigator; }

  // The page's server refused the browser's session: it ended (the service restarted, a
  // logout, its time ran out), as a cookie file from before a restart is. Asks for a login
  // through the login dialog, as a start without a session does, saying why. True when a new
  // session is in place; false when the user cancelled, or in an unattended run (the reason is
  // written to standard error there, since nobody can log in).
  [[nodiscard]] bool RenewSession(QWidget* parent);

 private:
  std::string address_;
  bool wentBack_ = false;
  Navigator* navigator_ = nullptr;
};

// host and port of an http(s) address (port 80/443 when absent); false when it has none.
bool AddressServer(const std::string& address, std::string& host, int& port);

// Small modal dialog asking for user id and password; TryLogin posts them to the login page
// of the session's server. The password lives only in the field and is cleared after each
// attempt; it is never written or logged.
class LoginDialog : public QDialog {
  Q_OBJECT
 public:
  // reason: a line above the request to log in ("" for none).
  LoginDialog(std::string host, int port, QWidget* parent = nullptr, const QString& reason = {});
  // One attempt with the fields' contents; on success the session is installed as the
  // browser's and the dialog accepted; on failure the reason is shown in the dialog.
  bool TryLogin();
  QLineEdit* userEdit() const { return user_; }
  QLineEdit* passwordEdit() const { return password_; }
  QString errorText() const;

 private:
  std::string host_;
  int port_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLabel* error_;
};

// The words for a failure reply (the documents' table, which this layer cannot reach): the
// login dialog shows a refused login through it. Without one the code is shown as it came.
using ReplyWords = std::function<std::string(const std::string& reply, const std::string& server)>;
void SetReplyWords(ReplyWords words);

// Sets up the browser session for the page's server: from the cookie file when one is given
// (its cookies for that host only), otherwise through the login dialog. False when no session
// could be set up (the user cancelled, the file is unusable, an unattended run has no file: the
// dialog is never shown there); errText says why, with `page` in the example address.
bool EstablishSession(const std::string& address, const std::string& cookieJar,
                      QWidget* parent, std::string& errText,
                      const std::string& page = kChartPage);

// Loads Qt's Japanese texts (button captions of the message boxes) when installed.
void InstallJapaneseTranslations(QApplication& app);

// The line a document prints when it has no display to open its window on: the platform Qt
// would use (the -platform argument, else QT_QPA_PLATFORM, else X11 or Wayland, whichever is
// set) needs a display that is not set or cannot be opened (no server there, or one that
// refuses the connection). "" when the window can open, or when the chosen platform needs no
// display (offscreen, a framebuffer). env reads one environment variable ("" when unset);
// opens answers whether a display can be opened ("x11" or "wayland" and the variable's value).
using DisplayProbe = std::function<bool(const std::string& kind, const std::string& name)>;
std::string NoDisplayMessage(const std::string& program, const std::vector<std::string>& arguments,
                             const std::function<std::string(const char*)>& env,
                             const DisplayProbe& opens);
// Connects to the display as Qt's platform plugin would (through the system's X and Wayland
// client libraries, loaded at run time) and closes the connection again.
bool DisplayOpens(const std::string& kind, const std::string& name);
// The first call of a document's main(), before Qt starts: prints NoDisplayMessage for this
// process on stderr and answers false when there is no display.
[[nodiscard]] bool CheckDisplay(const std::string& program, int argc, char** argv);

}  // namespace host
