// orgchart PAGE-ADDRESS [--cookie-jar FILE]: the organisation chart document.
#include <QApplication>

#include <cstdlib>
#include <iostream>

#include "documents/orgchart/docmain.h"
#include "platform/host/host.h"

int main(int argc, char** argv) {
  if (!host::CheckDisplay("orgchart", argc, argv)) return 1;
  QApplication app(argc, argv);
  QApplication::setApplicationName("orgchart");
  host::InstallJapaneseTranslations(app);
  const host::CommandLine cl = host::ParseCommandLine(QApplication::arguments().mid(1));
  if (!cl.error.empty()) {
    std::cerr << cl.error << "\n" << host::Usage("orgchart") << "\n";
    return 2;
  }
  std::string err;
  if (!host::EstablishSession(cl.address, cl.cookieJar, nullptr, err)) {
    std::cerr << "orgchart: no session with the page's server: " << err << "\n";
    return 2;
  }
  host::BrowserHost browser(cl.address);
  orgchart::DocMain doc(&browser);
  doc.setWindowTitle(QStringLiteral("所属管理"));
  doc.resize(1024, 700);
  doc.show();
  doc.UserDocument_Show();
  if (browser.WentBack()) return 1;
  // ORGCHART_GRAB=FILE.png saves the window after start-up and ends (for screenshots).
  if (const char* grab = std::getenv("ORGCHART_GRAB")) {
    return doc.grab().save(QString::fromLocal8Bit(grab)) ? 0 : 3;
  }
  return app.exec();
}
