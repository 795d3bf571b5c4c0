#include "documents/common/failures.h"

#include <utility>

#include "platform/inet/http.h"

namespace docs {

namespace {

std::string& PageFormSetting() {
  static std::string page = "/asp/admin/orgshift/DOCMAIN.VBD";
  return page;
}
const std::string& PageForm() { return PageFormSetting(); }

// The reply without the line end a server may have put after its code.
std::string Code(const std::string& reply) {
  size_t end = reply.size();
  while (end > 0 && (reply[end - 1] == '\r' || reply[end - 1] == '\n' || reply[end - 1] == ' ')) {
    --end;
  }
  return reply.substr(0, end);
}

// "host:port" of the server text (port 80 when it names none); the text itself when it is no
// server address.
std::string Shown(const std::string& strServer) {
  inet::ServerAddress addr;
  if (!inet::ParseServerText(strServer, addr)) return strServer;
  return addr.host + ":" + std::to_string(addr.port);
}

std::string Seconds(long ms) { return std::to_string((ms + 999) / 1000); }

// The words for a failure: why it failed, and what to do next (empty when the words say it).
struct Said {
  std::string why, advice;
  Said(std::string w = "", std::string a = "") : why(std::move(w)), advice(std::move(a)) {}
  Said(const char* w) : why(w) {}
};

Said Words(const std::string& code, const std::string& strServer) {
  const std::string server = "サーバー " + Shown(strServer);
  const inet::HttpLimits limits = inet::CurrentHttpLimits();
  auto is = [&code](int error) { return code == "ERROR:" + std::to_string(error); };
  if (is(inet::kHttpNoSession)) return "通信を始められませんでした。";
  if (is(inet::kHttpNoConnection)) {
    return "サーバーのアドレス「" + strServer + "」が正しくないため、接続できません。";
  }
  if (is(inet::kHttpNoRequest)) {
    return server + " への要求を作れませんでした（ページのアドレスが正しくありません。"
                    "http://HOST:PORT" + PageForm() + " の形です）。";
  }
  if (is(inet::kHttpSendFailed)) {
    return server + " が応答しません（サービスが止まっているか、アドレスが違います）。";
  }
  if (is(inet::kHttpNotHttp)) {
    return server + " の応答はこのサービスのものではありません（アドレスかポート番号が違います。"
                    "別のプログラムか別の Web サーバーがそこで動いています）。";
  }
  if (is(inet::kHttpCutAfterSend)) {
    return server + " との接続が、要求を送った後、応答の前に切れました（要求は処理されているかも"
                    "しれません）。";
  }
  if (is(inet::kHttpTimeout)) {
    return server + " から時間内に応答がありませんでした（接続は " +
           Seconds(limits.connectTimeoutMs) + " 秒、応答は " + Seconds(limits.replyTimeoutMs) +
           " 秒まで待ちます）。";
  }
  if (is(inet::kHttpReplyTooLarge)) {
    return server + " の応答が上限（" + std::to_string(limits.maxReplyBytes / (1024 * 1024)) +
           " MB）を超えたか、操作が取り消されたため、中断しました。";
  }
  if (code == "ERROR:HTTP 404") {
    // Every page of this service is there: a missing one is a wrong page address, or another
    // web server on that address and port.
    return server + " にそのページがありません（HTTP 404）。ページのアドレスが違うか、そのポートでは別の"
                    "Web サーバーが動いています。ページのアドレスは http://HOST:PORT" +
           PageForm() + " の形です。";
  }
  if (code.rfind("ERROR:HTTP ", 0) == 0) {
    return server + " がデータではなくエラー（HTTP " + code.substr(11) + "）を返しました。";
  }
  if (code == "ERROR:LOGIN") {
    return "ユーザー ID かパスワードが違います（失敗が続いたときは、しばらくの間ログインできません）。";
  }
  if (code == "ERROR:DBOPEN") {
    return {server + " のデータベースに接続できません（データベースのサーバーが止まっているか、"
                     "応答しません）。",
            "データベースを起動してから、もう一度操作してください。"};
  }
  if (code.rfind("ERROR:DBLOGIN", 0) == 0) {
    // The database runs: starting it is not the way on, its login settings are.
    return {server + " のデータベースはログインを拒みました（データベースのサーバーは動いています。"
                     "サービスの接続に使うユーザーかパスワードが違うか、接続数が上限です）。",
            "サービスの管理者に連絡してください。"};
  }
  if (code.rfind("ERROR:DBCOMMITUNKNOWN", 0) == 0) {
    // The change may be stored already: sending it again at once could store it twice.
    return {server + " のデータベースから変更の確定の結果が返りませんでした。変更は保存されている"
                     "かもしれません。",
            "最新の内容を読み込み直して確かめてから、必要なら操作し直してください。"};
  }
  if (code == "ERROR:SESSIONCHECK") {
    return server + " が要求を受け付けませんでした。ログインが終わっているか（ログアウト、"
                    "サービスの再起動、時間切れ）、この操作の権限がありません（組織の変更には今日"
                    "有効な ADMN の所属が要ります）。";
  }
  if (code == "ERROR:LASTADMIN") {
    return "最後の管理者は削除できません。この変更で、ログインできる ADMN（システム管理者）の"
           "所属ユーザーがいない日ができる（または早まる）ため、変更しませんでした。";
  }
  return "";
}

}  // namespace

std::string ReplyInWords(const std::string& reply, const std::string& strServer) {
  const Said said = Words(Code(reply), strServer);
  const std::string words = said.why + said.advice;
  return words.empty() ? reply : words + "\r\n" + reply;
}

std::string CauseInWords(const std::string& reply, const std::string& strServer) {
  const std::string words = Words(Code(reply), strServer).why;
  return words.empty() ? reply : words + "\r\n" + reply;
}

std::string FailureText(const std::string& sentence, const std::string& reply,
                        const std::string& strServer) {
  return sentence + "\r\n" + ReplyInWords(reply, strServer);
}

bool IsSessionRefused(const std::string& reply) { return Code(reply) == "ERROR:SESSIONCHECK"; }

void SetPageForm(const std::string& page) { PageFormSetting() = page; }

}  // namespace docs
