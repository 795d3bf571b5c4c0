/*
 * Sends HTTP requests through libcurl, runs orgshift_s on files written to a temporary folder, and
 * inserts rows for tests. Each client request ends in Perform, which collects the raw reply and
 * converts it from CP932 to UTF-8; parameters travel the other way through BuildQuery and
 * EncodeCp932. On the server side Prepare must run before the program starts, since it sets the
 * root folder and writes the settings found there; Start does both, and Restart reuses the port
 * and environment that Start stored. The insert helpers go straight to the database connection and
 * need no running server.
 */
#include "tests/support/httpkit.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "server/request/shiftsrv.h"
#include "tests/support/wait.h"

namespace orgtest {

namespace {

// libcurl may deliver one body in several pieces, so each is appended. Returning a count other
// than size * n would make libcurl abort the transfer.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl hands over one header line per call. "Content-Type: text/html\r\n" becomes
// headers["content-type"] = "text/html", while the status line and the closing blank line hold no
// colon and are passed over. Splitting at the first colon keeps later ones, such as those in a
// URL, in the value.
size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = text::ToLowerAscii(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

bool CurlReady() {
  // The static local runs curl_global_init once per process, even when several threads build their
  // first client together.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
  return ok;
}

void WriteBytes(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the stream, and so flushes the bytes, before the mode is set. An
    // existing file is emptied first, not appended to.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string EncodeCp932(std::string_view utf8) {
  static const std::string kKeep = std::string(text::kAsciiAlnum) + "-_.";
  // Encoding works on CP932 bytes, not on characters, so half of a character can stay readable:
  // "ア" is the bytes 83 41 and comes out as "%83A", because 41 is the letter A. A space becomes
  // %20, not "+".
  return text::PercentEncode(text::Utf8ToCp932(utf8), kKeep);
}

std::string BuildQuery(const QueryParams& params) {
  std::string q;
  for (const auto& p : params) {
    if (!q.empty()) q += '&';
    q += p.first + "=" + EncodeCp932(p.second);
  }
  return q;
}

std::string HttpReply::Header(const std::string& name) const {
  auto it = headers.find(text::ToLowerAscii(name));
  return it == headers.end() ? "" : it->second;
}

HttpClient::HttpClient(std::string baseUrl) : base_(std::move(baseUrl)) {
  CurlReady();
  curl_ = curl_easy_init();
  curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory
  // Keeps libcurl from using signals for its timeouts, which matters in a test program with
  // several threads.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer to 60 seconds; a server that hangs then shows up as a reply with
  // status 0 and an error text.
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(curl_);
}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : base_(std::move(other.base_)), curl_(other.curl_) {
  // The handle has one owner: without this, both destructors would clean it up. The cookies move
  // along with the handle, and the emptied client must not send requests any more.
  other.curl_ = nullptr;
}

// Options stay on the handle between calls, so everything that differs per request is set again
// here. That includes the two data pointers, which lead into this call's own reply and mean
// nothing once it has returned.
HttpReply HttpClient::Perform(const std::string& url, const std::string* postBody, bool head) {
  HttpReply reply;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.bytes);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);  // an earlier HEAD's
  if (postBody) {
    // libcurl keeps only the pointer, so the caller's string must live until the transfer ends.
    // The explicit size also covers an empty form, as Logout sends: a POST with a body of 0 bytes.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  } else {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  }
  // Must follow CURLOPT_HTTPGET, which switches NOBODY off again.
  if (head) curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  CURLcode rc = curl_easy_perform(curl_);
  // Only transport failures land here. A 404 or 500 is a completed transfer and returns with its
  // status and body. After a failure midway, bytes may hold a partial body while body stays empty.
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    reply.status = 0;
    return reply;
  }
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = text::Cp932ToUtf8(reply.bytes);
  return reply;
}

HttpReply HttpClient::Get(const std::string& pathAndQuery) {
  return Perform(base_ + pathAndQuery, nullptr);
}

HttpReply HttpClient::Head(const std::string& pathAndQuery) {
  return Perform(base_ + pathAndQuery, nullptr, true);
}

HttpReply HttpClient::Post(const std::string& path, const QueryParams& form) {
  const std::string body = BuildQuery(form);
  return Perform(base_ + path, &body);
}

bool HttpClient::Login(const std::string& userId, const std::string& password) {
  HttpReply r = Post("/login", {{"USER_ID", userId}, {"PASSWORD", password}});
  return r.status == 200 && r.body == "OK";
}

bool HttpClient::Logout() {
  HttpReply r = Post("/logout", {});
  return r.status == 200 && r.body == "OK";
}

// "ALL" is a libcurl command word that erases every cookie held by the handle. Nothing is sent, so
// the server is not told of it.
void HttpClient::ClearCookies() { curl_easy_setopt(curl_, CURLOPT_COOKIELIST, "ALL"); }

HttpReply HttpClient::Page(const QueryParams& params, const std::string& page) {
  const std::string path = page.empty() ? orgshift::kShiftSrvPagePath : page;
  return Get(path + "?" + BuildQuery(params));
}

std::string HttpClient::Ask(const std::string& reqNo, const QueryParams& params,
                            const std::string& dbFlg) {
  QueryParams all = {{"ReqNo", reqNo}, {"DBFlg", dbFlg}};
  all.insert(all.end(), params.begin(), params.end());
  HttpReply r = Page(all);
  // The prefix makes a failed connection visible in a comparison of bodies. The HTTP status is not
  // part of the result: an error page's body is returned like any other.
  if (r.status == 0) return "TRANSPORT:" + r.error;
  return r.body;
}

// ---------------------------------------------------------------------------------------------

QueryParams DefaultSettings(const std::string& dsn) {
  return {{"LOCAL_DB_DSN", dsn},
          {"MAINFORM_BACK_COLOR", "C0FFC0"},
          {"JNJI_MODE", "1"},
          {"DAIRI_ONESELFFLG", "1"},
          {"ML_MODE", "1"},
          {"ML_USEFLG", "1"},
          {"ML_ADDUSEFLG", "0"},
          {"ML_ISLOCAL", "1"},
          {"ML_SERVER", "mail.example.jp"},
          {"ML_SERVERIP", "127.0.0.1"},
          {"ML_EXEPROXY_PORT", "5050"},
          {"ML_FOLDER", "/srv/imail"},
          {"ML_READ_ATTACH_PATH", "attach/read"},
          {"ML_SEND_ATTACH_PATH", "attach/send"},
          {"ML_SAVE_ATTACH_PATH", "attach/save"}};
}

std::string SettingsText(const QueryParams& settings) {
  std::string out;
  for (const auto& s : settings) out += s.first + "=" + s.second + "\r\n";
  return out;
}

std::string DefaultMenuFile() {
  return "00,ポータル\n"
         "01,スケジュール\n"
         "02,施設予約\n"
         "07,メール\n"
         "11,会議室予約\n"
         "21,掲示板\n"
         "23,Webメール\n"
         "52,管理メニュー,0\n";
}

// The process member would end the program by itself, but only this Stop checks the exit status.
// It runs while dir_ still exists, so Log can read the error output.
OrgServer::~OrgServer() { Stop(); }

bool OrgServer::Prepare(const testsupport::TestDb& db, std::string& err,
                        const ServerSetup& setup) {
  if (dir_.path().empty()) {
    err = "no temporary folder";
    return false;
  }
  root_ = dir_.path() + "/root";
  const std::string page = PageFolder();
  std::filesystem::create_directories(page);

  if (setup.writeShiftSrvIni) {
    std::string bytes;
    if (setup.rawShiftSrvIni) {
      bytes = setup.shiftSrvIniBytes;
    } else {
      QueryParams settings = DefaultSettings(db.dsn);
      // Keys match without regard to case and keep their default spelling: {"ml_mode", "0"} turns
      // ML_MODE=1 into ML_MODE=0, and {"ML_SERVER", ""} drops that line. Changes apply in order,
      // so a later one sees the result of an earlier one.
      for (const auto& change : setup.settings) {
        bool replaced = false;
        for (auto it = settings.begin(); it != settings.end(); ++it) {
          if (text::EqualsNoCase(it->first, change.first)) {
            if (change.second.empty()) {
              // Erasing invalidates the iterator, so the loop must be left by the break below
              // before it is advanced.
              settings.erase(it);
            } else {
              it->second = change.second;
            }
            replaced = true;
            break;
          }
        }
        // An empty value for an unknown key adds nothing.
        if (!replaced && !change.second.empty()) settings.push_back(change);
      }
      bytes = text::Utf8ToCp932(SettingsText(settings));
    }
    WriteBytes(page + "/SHIFTSRV.ini", bytes);
  }
  const std::string drop = setup.dropSrvIni.empty()
                               ? "LOCAL_DB_DSN=" + db.dsn +
                                     "\r\nSV_ADDRESS=files.example.jp\r\nSV_FOLDER=/cabinet\r\n"
                                     "MAINFORM_BACK_COLOR=FFFFFF\r\nSERVER_LISTVIEW_COLOR=FFFFC0\r\n"
                                     "LOCAL_LISTVIEW_COLOR=C0FFFF\r\n"
                               : setup.dropSrvIni;
  WriteBytes(page + "/DROPSRV.ini", text::Utf8ToCp932(drop));
  WriteBytes(root_ + "/menuinfo.txt", text::Utf8ToCp932(setup.menuFile));
  std::string host = "DB_USER=" + db.user + "\nDB_PASSWORD=" + db.password + "\n";
  for (const auto& line : setup.hostSettings) host += line + "\n";
  // This file holds the database password, hence a mode that lets only its owner read it.
  WriteBytes(root_ + "/orgshift_s.ini", host, 0600);
  return true;
}

bool OrgServer::Start(const testsupport::TestDb& db, std::string& err, const ServerSetup& setup) {
  if (!Prepare(db, err, setup)) return false;
  environment_ = db.Environment();
  // The setup's entries go last because Process::Start lets the later of two entries with the same
  // name win.
  environment_.insert(environment_.end(), setup.environment.begin(), setup.environment.end());
  // StartListening may try several ports and calls Argv for each, which is why the port is an
  // argument there and not read from port_. It answers 0 on failure. Each attempt empties the
  // output files, so Log shows the last one only.
  port_ = testsupport::StartListening(
      proc_, [this](int port) { return Argv(port); }, dir_.path(), environment_,
      dir_.path() + "/stdout.txt", dir_.path() + "/stderr.txt");
  if (port_ > 0) return true;
  err = "orgshift_s did not start: " + Log();
  return false;
}

std::vector<std::string> OrgServer::Argv(int port) const {
  return {testsupport::BinDir() + "/orgshift_s", "--root", root_, "--listen",
          "127.0.0.1:" + std::to_string(port)};
}

// Needs an earlier successful Start. The files under the root are left as they are, so edits made
// since then take effect, and clients keep a valid base URL. Log starts afresh, as the output
// files are emptied.
bool OrgServer::Restart(std::string& err) {
  Stop();
  if (!proc_.Start(Argv(port_), dir_.path(), environment_, dir_.path() + "/stdout.txt",
                   dir_.path() + "/stderr.txt") ||
      !testsupport::WaitForListener(proc_, port_)) {
    err = "orgshift_s did not listen again on port " + std::to_string(port_) + ": " + Log();
    return false;
  }
  return true;
}

void OrgServer::Stop() {
  // Read before stopping, because Process::Stop clears the pid. It also keeps a second Stop, such
  // as the destructor's, from reporting the same fault twice.
  const bool running = proc_.pid() > 0;
  proc_.Stop();
  // ThreadSanitizer ends a program that it found a fault in with this status (TSAN_OPTIONS in
  // cmake/OrgTesting.cmake): a race in the server fails the test that ran it.
  constexpr int kThreadSanitizerFound = 66;
  // The process has already been reaped, so Wait returns the stored exit status at once.
  if (running && proc_.Wait(std::chrono::milliseconds(0)) == kThreadSanitizerFound) {
    ADD_FAILURE() << "ThreadSanitizer found a fault in orgshift_s:\n" << Log();
  }
}

std::string OrgServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string OrgServer::PageFolder() const {
  std::string page = orgshift::kShiftSrvPagePath;
  // Cuts the page's file name and the slash before it, leaving the folder below the root. root_ is
  // empty until Prepare has run.
  return root_ + page.substr(0, page.rfind('/'));
}

void OrgServer::WriteShiftSrvIni(const std::string& utf8) {
  WriteBytes(PageFolder() + "/SHIFTSRV.ini", text::Utf8ToCp932(utf8));
}

void OrgServer::WriteFile(const std::string& relativePath, const std::string& bytes) {
  // Bytes go out unconverted, unlike in WriteShiftSrvIni, and absent folders on the way are
  // created.
  WriteBytes(root_ + "/" + relativePath, bytes);
}

std::string OrgServer::Log() const {
  std::ifstream in(dir_.path() + "/stderr.txt", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------------------------

std::string AddDays(const std::string& ymd, int days) {
  std::string out;
  text::AddDaysYmd(ymd, days, out);
  return out;
}

// The table name is joined into the SQL because a name cannot be a bound parameter. Values are
// bound by position, so a new column needs its value at the same place in the list.
void InsertUser(odbc::Connection& conn, const UserRow& user, const std::string& table) {
  odbc::Param password = odbc::Param::Null();
  if (!user.password.empty()) {
    std::string hash;
    crypto::HashPassword(user.password, hash, crypto::Cost::Minimal);
    password = odbc::Param(hash);
  }
  testsupport::Exec(conn,
                    "INSERT INTO " + table +
                        " (USER_ID, NAME_KJ, NAME_KN, PASSWORD, PASSWORD_YMD, MAIL, IMAIL_FLG, "
                        "MAIL_USE_FLG, MAIL_NM, EXT_TEL, POST_NM, DSP_NM, UPD_KBN, UPD_YMD, "
                        "UPD_HMS, UPD_USR) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {user.id, user.nameKj, user.nameKn, password, "20260101", user.mail, "0", "1",
                     user.nameKj, "1234", user.postNm, user.dspNm, user.updKbn, "20260101",
                     "090000", "setup"});
}

// An empty tree falls back to the section's own code, and BUSHO_CD is derived from it: "0001"
// gives "B0001".
void InsertSection(odbc::Connection& conn, const SectionRow& s, const std::string& table) {
  testsupport::Exec(conn,
                    "INSERT INTO " + table +
                        " (SEC_CD, SEC_NM, DSP_NM, JOI_SEC, SEC_SEQ, SEC_TREE, TREE_NM, "
                        "IMAIL_LIST, BUSHO_CD, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) VALUES "
                        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {s.cd, s.nm, s.dspNm, s.joi, s.seq, s.tree.empty() ? s.cd : s.tree, s.nm,
                     odbc::Param::Null(), "B" + s.cd, s.updKbn, "20260101", "090000", "setup"});
}

void InsertMember(odbc::Connection& conn, const MemberRow& m, const std::string& table) {
  testsupport::Exec(conn,
                    "INSERT INTO " + table +
                        " (SEC_CD, USER_ID, SEC_KBN, USER_SEQ, POST_CD, ST_YMD, ED_YMD, UPD_KBN, "
                        "UPD_YMD, UPD_HMS, UPD_USR) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {m.sec, m.user, m.kbn, m.seq, m.post, m.st, m.ed, "3", "20260101", "090000",
                     "setup"});
}

void InsertAdmin(odbc::Connection& conn, const std::string& id, const std::string& password) {
  InsertUser(conn, {id, "管理者", "カンリシャ", password, id + "@example.jp", "", ""});
  // Looking first lets a test insert several administrators who share one "ADMN" section.
  auto rows = testsupport::Rows(conn, "SELECT SEC_CD FROM T_SECTION WHERE SEC_CD = ?", {"ADMN"});
  if (rows.empty()) {
    InsertSection(conn, {"ADMN", "システム管理者", "9999", "900", "ADMN", "", "3"});
  }
  // Validity begins yesterday, so the membership already holds today: with today 20260301 it
  // starts on 20260228.
  InsertMember(conn, {"ADMN", id, "0", "900", "", AddDays(Today(), -1), "99999999"});
}

}  // namespace orgtest
