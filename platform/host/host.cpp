/*
 * Gets a page from its command line to a logged-in session, then handles its navigation and a
 * login that has lapsed. The address and cookie jar name taken from the arguments are what
 * EstablishSession works on: it checks the address, then either loads the jar or shows the login
 * dialog. Both ways end in inet::SetBrowserSession, and RenewSession later goes through the same
 * dialog when the server no longer accepts the login. Failures travel back as Japanese text meant
 * for the user.
 */
#include "platform/host/host.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

#include "platform/host/prompter.h"
#include "platform/inet/http.h"

namespace host {

// Expects the arguments without the program name, since the first word that does not start with
// "--" becomes the address. Parsing stops at the first error, so the fields may then be only
// partly filled; check error before using them.
CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine cl;
  for (int i = 0; i < arguments.size(); ++i) {
    const QString a = arguments[i];
    if (a == "--cookie-jar") {
      if (i + 1 >= arguments.size()) {
        cl.error = "--cookie-jar の後に cookie ファイルの名前がありません。";
        return cl;
      }
      // Taking the value here also steps over it, so the loop does not mistake the file name for
      // the address. If the option is repeated, the last name wins.
      cl.cookieJar = arguments[++i].toStdString();
    } else if (a.startsWith("--")) {
      cl.error = "知らないオプションです: " + a.toStdString() + "（使えるのは --cookie-jar FILE です）。";
      return cl;
    } else if (cl.address.empty()) {
      cl.address = a.toStdString();
    } else {
      cl.error = "ページのアドレスが二つ以上あります。";
      return cl;
    }
  }
  if (cl.address.empty() && cl.error.empty()) cl.error = "ページのアドレスがありません。";
  return cl;
}

// moreOptions follows the program name directly, so a non-empty one must bring its own leading
// blank; page must start with a slash because it follows the port.
std::string Usage(const std::string& program, const std::string& moreOptions,
                  const std::string& page) {
  return "使い方: " + program + moreOptions + " ページのアドレス [--cookie-jar cookie ファイル]（例: " + program +
         " http://127.0.0.1:PORT" + page + " --cookie-jar jar）";
}

void DesktopNavigator::Open(const std::string& url, const std::string&) {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

BrowserHost::BrowserHost(std::string address) : address_(std::move(address)) {}

// The flag is set even without an application object. With one, exit(1) makes the running event
// loop return 1.
void BrowserHost::GoBack() {
  wentBack_ = true;
  if (QCoreApplication::instance()) QCoreApplication::exit(1);
}

bool BrowserHost::NavigateTo(const std::string& location, const std::string& frame) {
  const QUrl base(QString::fromStdString(address_));
  const QUrl target = base.resolved(QUrl(QString::fromStdString(location)));
  const QString scheme = target.scheme().toLower();
  if (!target.isValid() || (scheme != "http" && scheme != "https")) return false;
  static DesktopNavigator desktop;
  (navigator_ ? *navigator_ : desktop).Open(target.toString().toStdString(), frame);
  return true;
}

// Leaves host and port untouched when it returns false. Without a port in the address the scheme
// decides: https gives 443, http gives 80.
bool AddressServer(const std::string& address, std::string& host, int& port) {
  const QUrl url(QString::fromStdString(address));
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) {
    return false;
  }
  host = url.host().toStdString();
  port = url.port(scheme == "https" ? 443 : 80);
  return true;
}

LoginDialog::LoginDialog(std::string host, int port, QWidget* parent, const QString& reason)
    : QDialog(parent), host_(std::move(host)), port_(port) {
  setWindowTitle(QStringLiteral("ログイン"));
  auto* layout = new QVBoxLayout(this);
  if (!reason.isEmpty()) {
    auto* why = new QLabel(reason, this);
    why->setWordWrap(true);
    layout->addWidget(why);
  }
  auto* intro = new QLabel(
      QStringLiteral("%1 にログインしてください。").arg(QString::fromStdString(host_)), this);
  layout->addWidget(intro);
  auto* form = new QFormLayout;
  user_ = new QLineEdit(this);
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("ユーザーID"), user_);
  form->addRow(QStringLiteral("パスワード"), password_);
  layout->addLayout(form);
  error_ = new QLabel(this);
  error_->setStyleSheet("color: #b00000");
  error_->setWordWrap(true);
  error_->hide();
  layout->addWidget(error_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  // OK runs TryLogin instead of accept, so a refused login leaves the dialog open for another try.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { TryLogin(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

namespace {
ReplyWords& Words() {
  static ReplyWords words;
  return words;
}
}  // namespace

void SetReplyWords(ReplyWords words) { Words() = std::move(words); }

// A Qt widget counts as visible only while its window is shown, so this is empty once the dialog
// has closed, even after a failure.
QString LoginDialog::errorText() const { return error_->isVisible() ? error_->text() : ""; }

// Each attempt uses a new session, and only one that logged in is installed, so a failure leaves
// the current browser session in place. Installing comes before accept, so the session is ready
// when exec returns.
bool LoginDialog::TryLogin() {
  auto session = std::make_shared<inet::Session>(host_, port_);
  std::string err;
  const bool ok = session->Login(user_->text().toStdString(), password_->text().toStdString(), err);
  password_->clear();
  if (!ok) {
    const std::string server = host_ + ":" + std::to_string(port_);
    error_->setText(QStringLiteral("ログインできませんでした。") + "\n" +
                    QString::fromStdString(Words() ? Words()(err, server) : err));
    error_->show();
    password_->setFocus();
    return false;
  }
  inet::SetBrowserSession(session);
  accept();
  return true;
}

namespace {

// The login dialog for host:port; false when it was cancelled, or in an unattended run, where
// nobody can type into it (errText says which).
bool LoginThroughDialog(const std::string& hostName, int port, QWidget* parent,
                        const QString& reason, std::string& errText) {
  // Tested before the dialog is built, because exec would otherwise wait for input that never
  // comes.
  if (!UnattendedProgram().empty()) {
    errText = "ログインが必要ですが、見る人のいない実行ではログインできません。curl でログインし、"
              "その cookie ファイルを --cookie-jar で渡してください。";
    return false;
  }
  LoginDialog dialog(hostName, port, parent, reason);
  if (dialog.exec() != QDialog::Accepted) {
    errText = "ログインが取り消されました。";
    return false;
  }
  return true;
}

}  // namespace

bool BrowserHost::RenewSession(QWidget* parent) {
  std::string hostName, err;
  int port = 0;
  if (!AddressServer(address_, hostName, port)) return false;
  const QString reason = QStringLiteral(
      "サーバーがこれまでのログインを受け付けませんでした（サービスの再起動、ログアウト、"
      "時間切れでログインは終わります）。");
  if (LoginThroughDialog(hostName, port, parent, reason, err)) return true;
  const std::string& program = UnattendedProgram();
  if (!program.empty()) {
    // Nobody can log in again: the run ends here, as a start without a session does.
    EndUnattended(program + ": " + reason.toStdString() + err + "\n", kUnattendedNoSessionExit);
  }
  return false;
}

bool EstablishSession(const std::string& address, const std::string& cookieJar,
                      QWidget* parent, std::string& errText, const std::string& page) {
  std::string hostName;
  int port = 0;
  if (!AddressServer(address, hostName, port)) {
    errText = "ページのアドレス " + address +
              " は http のサーバーを指していません（例: http://127.0.0.1:PORT" + page + "）。";
    return false;
  }
  // The documents find their requests from the page's path ("/asp/.../PAGE"): an address of
  // the server alone can only fail later, with a code that does not say why.
  const QString path = QUrl(QString::fromStdString(address)).path();
  if (path.isEmpty() || path.endsWith('/')) {
    errText = "ページのアドレス " + address +
              " にページの名前がありません（例: http://" + hostName + ":" + std::to_string(port) +
              page + "）。";
    return false;
  }
  // A given jar replaces the dialog entirely: if it cannot be loaded, the start fails with the
  // loader's text and no login is offered.
  if (!cookieJar.empty()) {
    auto session = std::make_shared<inet::Session>(hostName, port);
    if (!session->LoadCookieJar(cookieJar, errText)) return false;
    inet::SetBrowserSession(session);
    return true;
  }
  return LoginThroughDialog(hostName, port, parent, {}, errText);
}

// The application owns the translator because installTranslator does not take ownership and the
// object must outlive its use. If no Japanese catalogue is found, Qt's own texts stay
// untranslated.
void InstallJapaneseTranslations(QApplication& app) {
  auto* translator = new QTranslator(&app);
  if (translator->load(QLocale(QLocale::Japanese, QLocale::Japan), "qtbase", "_",
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    app.installTranslator(translator);
  } else {
    delete translator;
  }
}

}  // namespace host
