#include "server/request/login.h"

#include "platform/crypto/crypto.h"
#include "platform/odbc/odbc.h"

namespace orgshift {

pageengine::LoginResult CheckUserPassword(const std::string& dsn, const std::string& dbUser,
                                          const std::string& dbPassword,
                                          const std::string& userIdIn,
                                          const std::string& password, std::string& userId,
                                          std::string& errText) {
  using pageengine::LoginResult;
  if (!crypto::Ready()) {
    errText = "libsodium could not be initialised";
    return LoginResult::Failed;
  }
  if (userIdIn.empty()) return LoginResult::Rejected;
  odbc::Connection db;
  odbc::Error err;
  if (!db.Open(dsn, dbUser, dbPassword, err)) {
    errText = "login: cannot open data source " + dsn + ": " + err.StandardText();
    return LoginResult::Failed;
  }
  odbc::Recordset rs;
  if (!db.Query("SELECT USER_ID, PASSWORD FROM T_USER WHERE UPPER(USER_ID) = UPPER(?)",
                {userIdIn}, rs, err)) {
    errText = "login: " + err.StandardText();
    return LoginResult::Failed;
  }
  std::string foundId, hash;
  int matches = 0;
  while (!rs.Eof()) {
    std::string id = rs.Get(0), h = rs.Get(1);
    if (id == userIdIn || matches == 0) {
      foundId = id;
      hash = h;
    }
    ++matches;
    if (!rs.MoveNext(err)) break;
  }
  rs.Close();
  db.Close(err);
  if (matches == 0 || !crypto::VerifyPassword(hash, password)) return LoginResult::Rejected;
  userId = foundId;
  return LoginResult::Accepted;
}

}  // namespace orgshift
