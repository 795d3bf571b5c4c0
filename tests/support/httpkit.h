// The HTTP test kit of the organisation service: an HTTP client that logs in and reads replies
// as the documents do, a running orgshift_s on a test database with its document root and
// settings files, and fixture rows for the organisation tables.
//
//   testsupport::TestDb db = ...;                      // DbTest gives one per database
//   orgtest::OrgServer server;
//   ASSERT_TRUE(server.Start(db, err)) << err;         // SHIFTSRV.ini names db's DSN
//   auto conn = db.Connect();
//   orgtest::InsertAdmin(conn, "admin", "pw");          // user + "ADMN" membership valid today
//   orgtest::HttpClient http = server.Client();
//   ASSERT_TRUE(http.Login("admin", "pw"));
//   EXPECT_EQ(http.Ask("105", {{"Group_cd", "0001"}}), "...");
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/odbc/odbc.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"
#include "tests/support/today.h"

namespace orgtest {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes UTF-8 text as the documents do: converted to CP932 bytes, every byte but
// A-Z a-z 0-9 "-" "_" "." written as %XX.
std::string EncodeCp932(std::string_view utf8);
// "name=value&..." with encoded values (names as given).
std::string BuildQuery(const QueryParams& params);

struct HttpReply {
  long status = 0;                             // 0 when the request could not be made
  std::string bytes;                           // the body as received
  std::string body;                            // the body converted from CP932 to UTF-8
  std::map<std::string, std::string> headers;  // names in lower case (last value wins)
  std::string error;                           // the transport error when status is 0
  std::string Header(const std::string& name) const;
};

// One client with its own cookie jar and keep-alive connection. Not for use by two threads.
class HttpClient {
 public:
  explicit HttpClient(std::string baseUrl);  // "http://127.0.0.1:PORT"
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&&) = delete;
  HttpClient(const HttpClient&) = delete;

  // A GET of path and query exactly as given (no encoding).
  HttpReply Get(const std::string& pathAndQuery);
  // A HEAD of path and query exactly as given: the status and headers only.
  HttpReply Head(const std::string& pathAndQuery);
  // A POST of form fields (values encoded as CP932).
  HttpReply Post(const std::string& path, const QueryParams& form);
  // The groupware login stand-in; true when the server answered "OK".
  bool Login(const std::string& userId, const std::string& password);
  bool Logout();
  void ClearCookies();

  // A GET of a page (the SHIFTSRV page unless given) with the parameters encoded.
  HttpReply Page(const QueryParams& params, const std::string& page = "");
  // A GET of ReqNo, DBFlg and the parameters; the body in UTF-8.
  std::string Ask(const std::string& reqNo, const QueryParams& params = {},
                  const std::string& dbFlg = "0");

  const std::string& BaseUrl() const { return base_; }

 private:
  HttpReply Perform(const std::string& url, const std::string* postBody, bool head = false);
  std::string base_;
  CURL* curl_ = nullptr;
};

// ---------------------------------------------------------------------------------------------

// Every SHIFTSRV.ini key the web class asks for, with harmless values and LOCAL_DB_DSN = dsn.
QueryParams DefaultSettings(const std::string& dsn);
// "KEY=value" lines joined with CRLF.
std::string SettingsText(const QueryParams& settings);

// The standard menu file of the tests ("code,name[,shown]" lines).
std::string DefaultMenuFile();

struct ServerSetup {
  // SHIFTSRV.ini: DefaultSettings(db.dsn) with these keys replaced or added (an empty value
  // removes the key) ...
  QueryParams settings;
  // ... or, when set, exactly these bytes.
  bool rawShiftSrvIni = false;
  std::string shiftSrvIniBytes;
  bool writeShiftSrvIni = true;  // false: no SHIFTSRV.ini at all
  // DROPSRV.ini (UTF-8 text); empty: LOCAL_DB_DSN and the five folder-tool keys.
  std::string dropSrvIni;
  std::string menuFile = DefaultMenuFile();
  // Host settings file lines added to the database login (e.g. "SESSION_TIMEOUT=1").
  std::vector<std::string> hostSettings;
  // "NAME=value" entries added to the program's environment (e.g. a preloaded library).
  std::vector<std::string> environment;
};

// orgshift_s on a free port of 127.0.0.1 with a document root in a temporary folder:
// <root>/asp/orgshift/Server/SHIFTSRV.ini and DROPSRV.ini, <root>/menuinfo.txt and the host
// settings <root>/orgshift_s.ini (mode 0600, with the database login of the test database).
class OrgServer {
 public:
  OrgServer() = default;
  ~OrgServer();
  OrgServer(const OrgServer&) = delete;
  OrgServer& operator=(const OrgServer&) = delete;

  // Writes the files, starts the program and waits until it accepts connections.
  bool Start(const testsupport::TestDb& db, std::string& err, const ServerSetup& setup = {});
  // Only writes the files (for a test that serves the same root in its own process).
  bool Prepare(const testsupport::TestDb& db, std::string& err, const ServerSetup& setup = {});
  void Stop();
  // Stops the program and starts it again on the same port, as a restart of the service does:
  // every session it held has ended. False (err says why) when it does not listen again.
  bool Restart(std::string& err);

  int Port() const { return port_; }
  int Pid() const { return proc_.pid(); }
  std::string BaseUrl() const;
  const std::string& Root() const { return root_; }
  // The folder of the host page (where SHIFTSRV.ini lies).
  std::string PageFolder() const;
  // Replaces SHIFTSRV.ini (UTF-8 text written as CP932); read again by the next request.
  void WriteShiftSrvIni(const std::string& utf8);
  // Writes a file below the document root.
  void WriteFile(const std::string& relativePath, const std::string& bytes);
  // What the server wrote to its standard error so far.
  std::string Log() const;
  HttpClient Client() const { return HttpClient(BaseUrl()); }

 private:
  testsupport::TempDir dir_;
  testsupport::Process proc_;
  std::string root_;
  int port_ = 0;
  std::vector<std::string> Argv(int port) const;
  std::vector<std::string> environment_;  // of the program, for a restart
};

// ---------------------------------------------------------------------------------------------
// Fixture rows (every value bound). Dates are "YYYYMMDD".

using testsupport::Today;
std::string AddDays(const std::string& ymd, int days);

struct UserRow {
  std::string id;
  std::string nameKj;
  std::string nameKn;
  std::string password;  // stored as a libsodium hash; "" stores NULL
  std::string mail;
  std::string postNm;
  std::string dspNm;
  std::string updKbn = "3";
};
void InsertUser(odbc::Connection& conn, const UserRow& user, const std::string& table = "T_USER");

struct SectionRow {
  std::string cd;
  std::string nm;
  std::string joi = "9999";
  std::string seq = "001";
  std::string tree;  // default: the code (top level)
  std::string dspNm;
  std::string updKbn = "3";
};
void InsertSection(odbc::Connection& conn, const SectionRow& section,
                   const std::string& table = "T_SECTION");

struct MemberRow {
  std::string sec;
  std::string user;
  std::string kbn = "1";
  std::string seq = "001";
  std::string post;
  std::string st = "20000101";
  std::string ed = "99999999";
};
void InsertMember(odbc::Connection& conn, const MemberRow& member,
                  const std::string& table = "T_SECMEMBER");

// A user who may use the change requests: the user, the section "ADMN" (when missing) and a
// membership of it valid today, all in the live tables.
void InsertAdmin(odbc::Connection& conn, const std::string& id, const std::string& password);

}  // namespace orgtest
