// orgchart PAGE-ADDRESS [--cookie-jar FILE]: the organisation chart document.
#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "documents/orgchart/docmain.h"
#include "documents/common/failures.h"
#include "platform/host/host.h"
#include "platform/host/prompter.h"
#include "platform/inet/http.h"

int main(int argc, char** argv) {
  if (!host::CheckDisplay("orgchart", argc, argv)) return 1;
  QApplication app(argc, argv);
  QApplication::setApplicationName("orgchart");
  host::InstallJapaneseTranslations(app);
  host::SetReplyWords(docs::ReplyInWords);
  // ORGCHART_GRAB=FILE.png saves the window after start-up and ends (for screenshots, where
  // nobody watches): every message box is written to standard error and ends the program with
  // a status other than 0, no login dialog is shown, and the whole run ends within the
  // request deadline and a few seconds more, whatever the server does.
  const char* grab = std::getenv("ORGCHART_GRAB");
  if (grab) host::SetUnattended("orgchart", std::chrono::milliseconds(0));
  const host::CommandLine cl = host::ParseCommandLine(QApplication::arguments().mid(1));
  if (!cl.error.empty()) {
    std::cerr << "orgchart: " << cl.error << "\n" << host::Usage("orgchart") << "\n";
    return 2;
  }
  std::string err;
  if (!host::EstablishSession(cl.address, cl.cookieJar, nullptr, err)) {
    std::cerr << "orgchart: ページのサーバーとのセッションがありません: " << err << "\n";
    return 2;
  }
  host::BrowserHost browser(cl.address);
  orgchart::DocMain doc(&browser);
  doc.setWindowTitle(QStringLiteral("所属管理"));
  doc.resize(1024, 700);
  doc.show();
  if (grab) {
    // The limit counts from the first request: building the window is no wait for a server,
    // and on a busy machine it may take seconds of its own.
    const long ms = inet::CurrentHttpLimits().replyTimeoutMs + 5000;
    host::SetUnattended("orgchart", std::chrono::milliseconds(ms));
  }
  doc.UserDocument_Show();
  if (browser.WentBack()) return 1;
  if (grab) {
    if (doc.grab().save(QString::fromLocal8Bit(grab))) return 0;
    std::cerr << "orgchart: 画像を保存できません: " << grab << "\n";
    return 3;
  }
  return app.exec();
}
