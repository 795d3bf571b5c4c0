// filedrop: the folder-transfer document, started with its page address as the browser would
// have opened it:
//
//   filedrop [--ftp-port N] PAGE-ADDRESS [--cookie-jar FILE]
//
// The browser's session with the page's server comes from the cookie file, or from the login
// dialog. The FTP server is reached on port 21 unless --ftp-port names another.
//
// The FTP limits are settings (the user's filedrop settings file, group "ftp"):
// connectTimeoutSeconds (default 10) and stallTimeoutSeconds (default 60), the time a transfer
// or a reply may move nothing before it fails as timed out.
#include <QApplication>
#include <QSettings>

#include <iostream>

#include "documents/common/failures.h"
#include "documents/filedrop/userdocument1.h"
#include "platform/host/host.h"

namespace {
// The folder tool's page: the example wherever a page address is asked for.
constexpr const char* kPage = "/asp/folder2/filedrop.vbd";
}  // namespace

int main(int argc, char** argv) {
  if (!host::CheckDisplay("filedrop", argc, argv)) return 1;
  QApplication app(argc, argv);
  app.setApplicationName("filedrop");
  host::InstallJapaneseTranslations(app);
  host::SetReplyWords(docs::ReplyInWords);
  docs::SetPageForm(kPage);

  QStringList args = app.arguments().mid(1);
  int ftpPort = 21;
  const qsizetype at = args.indexOf("--ftp-port");
  if (at >= 0) {
    bool ok = false;
    ftpPort = at + 1 < args.size() ? args[at + 1].toInt(&ok) : 0;
    if (!ok || ftpPort <= 0 || ftpPort > 65535) {
      std::cerr << "filedrop: --ftp-port の後に FTP サーバーのポート番号（1〜65535）がありません。\n"
                << host::Usage("filedrop", " [--ftp-port N]", kPage) << "\n";
      return 2;
    }
    args.remove(at, 2);
  }
  const host::CommandLine cl = host::ParseCommandLine(args);
  if (!cl.error.empty()) {
    std::cerr << "filedrop: " << cl.error << "\n"
              << host::Usage("filedrop", " [--ftp-port N]", kPage) << "\n";
    return 2;
  }
  std::string err;
  if (!host::EstablishSession(cl.address, cl.cookieJar, nullptr, err, kPage)) {
    std::cerr << "filedrop: " << err << "\n";
    return 2;
  }
  host::BrowserHost browser(cl.address);
  filedrop::UserDocument1 doc(browser);
  doc.SetFtpPort(ftpPort);
  QSettings settings("filedrop", "filedrop");
  auto limit = [&settings](const char* key, long fallback) {
    bool ok = false;
    const long v = settings.value(key).toLongLong(&ok);
    return ok && v > 0 ? v : fallback;
  };
  doc.SetFtpTimeouts(limit("ftp/connectTimeoutSeconds", 10), limit("ftp/stallTimeoutSeconds", 60));
  doc.resize(900, 600);
  doc.show();
  if (!doc.UserDocument_Show() || browser.WentBack()) return 1;
  return app.exec();
}
