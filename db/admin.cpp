/*
 * Writes rows into the organisation's tables through one ODBC connection, either from the constant
 * tables below or from a user id and password given by the caller. The four writing operations
 * share a pattern: a Transaction is opened, each statement's failure returns false with errText
 * filled, and only the last step commits. LoadDemo and MakeAdmin check their input and hash the
 * password before the transaction begins, then share InsertPassGen and InsertMenus for the rows
 * that accompany a new user. Exceptions are turned into errText at the edge of each operation, so
 * callers need to test only the returned bool.
 */
#include "db/admin.h"


#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <vector>

#include "db/access.h"
#include "db/rules.h"
#include "db/statements.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "db/tables.h"

namespace orgdb {
namespace {

// The table name is joined into the SQL because a table cannot be a bound parameter; pass only
// names fixed in the code. `count` is written on success alone, so a caller must not read it after
// false.
bool CountRows(odbc::Connection& conn, const std::string& table, long& count,
               std::string& errText) {
  const std::string q = "SELECT COUNT(*) AS CNT FROM " + table;
  odbc::Recordset rs;
  odbc::Error e;
  if (!conn.Query(q, {}, rs, e)) {
    errText = StatementError(e, q);
    return false;
  }
  count = rs.Eof() ? 0 : std::atol(rs.Get(0).c_str());
  return true;
}

// Sections are stored in array order, and BuildPaths needs each parent listed before its children.
struct DemoSection {
  const char* code;
  const char* name;
  const char* dispName;
  // Code of the section above; "9999" is no section in the table but marks the top level, which
  // BuildPaths tests for.
  const char* parent;
  // Position among the sections with the same parent, zero-padded to three digits so that text
  // order is number order.
  const char* seq;
  const char* busho;
};

// Two levels of departments and divisions below the root, and the administrators' section.
// Department codes have the form the service and the group dialog take: nine characters in
// three parts of three (office, department, division).
const DemoSection kSections[] = {
    {"0000", "みどり市役所", "", "9999", "001", "001000000"},
    {"ADMN", "システム管理者", "", "0000", "001", ""},
    {"0001", "総務部", "", "0000", "002", "001010000"},
    {"0002", "市民生活部", "市民部", "0000", "003", "001020000"},
    {"0003", "総務課", "", "0001", "001", "001010010"},
    {"0004", "人事課", "", "0001", "002", "001010020"},
    {"0005", "市民課", "", "0002", "001", "001020010"},
    {"0006", "保険年金課", "", "0002", "002", "001020020"},
};

// The code here is what a membership's `post` refers to; a user's `postNm` holds the name as text
// instead.
struct DemoPost {
  const char* code;
  const char* name;
  const char* cls;
};

const DemoPost kPosts[] = {
    {"010", "部長", "10"}, {"020", "次長", "20"}, {"030", "課長", "30"},
    {"040", "係長", "40"}, {"050", "主任", "50"}, {"060", "主事", "60"},
    {"900", "システム管理者", "05"},
};

// The id is also the key for the rows LoadDemo adds to T_PASSGEN, MENU_USER and T_SCHOPEN, and the
// local part of the mail address.
struct DemoUser {
  const char* id;
  const char* nameKj;
  const char* nameKn;  // readings spread over the kana rows
  // Copied as text into T_USER.POST_NM, so a post renamed in kPosts has to be renamed here as
  // well.
  const char* postNm;
  const char* extTel;
  // "1" enables the mail menus 07 and 23 in LoadDemo; the administrator gets them whatever it
  // says.
  const char* mailUse;
};

const DemoUser kUsers[] = {
    {"admin", "管理 太郎", "カンリ　タロウ", "システム管理者", "1000", "1"},
    {"ito", "伊藤 美咲", "イトウ　ミサキ", "主事", "1101", "1"},
    {"kimura", "木村 陽子", "キムラ　ヨウコ", "主事", "1201", "1"},
    {"suzuki", "鈴木 一郎", "スズキ　イチロウ", "部長", "1001", "1"},
    {"tanaka", "田中 次郎", "タナカ　ジロウ", "課長", "1102", "1"},
    {"nakamura", "中村 健", "ナカムラ　ケン", "係長", "1202", "1"},
    {"hayashi", "林 直樹", "ハヤシ　ナオキ", "課長", "1203", "1"},
    {"matsumoto", "松本 由美", "マツモト　ユミ", "主任", "2101", "1"},
    {"yamada", "山田 花子", "ヤマダ　ハナコ", "部長", "2001", "1"},
    {"rokkaku", "六角 誠", "ロッカク　マコト", "主事", "2201", "0"},
    {"watanabe", "渡辺 光", "ワタナベ　ヒカル", "課長", "2102", "1"},
};

// Dates are kept as offsets from the loading day, so the demo has current and expired memberships
// whenever it is loaded.
struct DemoMembership {
  const char* section;
  const char* user;
  const char* kind;  // "1" primary
  const char* post;
  int startDays;     // start relative to today
  int endDays;       // end relative to today; kNoEnd for "99999999"
};
// A marker compared for equality, not a number of days: LoadDemo replaces it with kOpenEnd before
// AddDays could see it.
constexpr int kNoEnd = 1 << 30;

// Order matters within a section, because LoadDemo numbers the members as it meets them. Every
// user here has exactly one primary membership valid on the loading day; the two of matsumoto meet
// without overlap, one ending on day -31 and the next starting on day -30.
const DemoMembership kMemberships[] = {
    {"ADMN", "admin", "1", "900", -365, kNoEnd},
    {"0003", "admin", "0", "060", -365, kNoEnd},
    {"0001", "suzuki", "1", "010", -700, kNoEnd},
    {"0003", "tanaka", "1", "030", -500, kNoEnd},
    {"0003", "ito", "1", "060", -200, kNoEnd},
    {"0004", "hayashi", "1", "030", -400, kNoEnd},
    {"0004", "nakamura", "1", "040", -300, kNoEnd},
    {"0004", "kimura", "1", "060", -100, kNoEnd},
    {"0002", "yamada", "1", "010", -900, kNoEnd},
    {"0005", "watanabe", "1", "030", -600, kNoEnd},
    // matsumoto moved from 保険年金課 to 市民課 a month ago: the old primary membership expired.
    {"0006", "matsumoto", "1", "050", -800, -31},
    {"0005", "matsumoto", "1", "050", -30, kNoEnd},
    {"0006", "rokkaku", "1", "060", -150, kNoEnd},
    {"0006", "nakamura", "0", "040", -300, kNoEnd},
};

// Each code is the suffix of a MENU_USER column ("07" is MENU07), so an entry added here needs
// that column in the table. Two digits throughout let LoadDemo compare codes as text.
const char* const kMenuCodes[] = {"01", "02", "03", "04", "05", "06", "07", "21", "22",
                                  "23", "24", "25", "26", "27", "50", "51", "70", "71",
                                  "72", "73", "74", "75", "76", "77", "78", "79"};

// The page and section are stored as given; the day is an offset from the loading day, negative
// for the past.
struct DemoAccess {
  const char* user;
  int day;
  const char* hms;
  const char* page;
  const char* section;
};

const DemoAccess kAccesses[] = {
    {"admin", -1, "081500", "1", "ADMN"},  {"ito", -1, "091500", "1", "0003"},
    {"ito", -1, "093000", "2", "0003"},    {"tanaka", -1, "101000", "1", "0003"},
    {"yamada", -2, "140000", "3", "0002"}, {"watanabe", -2, "163000", "1", "0005"},
};

// Code path and name path of each section, built from the parents as the organisation
// service builds them: the root holds its own name, a section under the root "/ " and its
// name, any other its parent's name path, " / " and its name.
void BuildPaths(std::map<std::string, std::pair<std::string, std::string>>& paths) {
  // With "0000" as the root, section 0003 gets the code path "0000/0001/0003" and the name path "/
  // 総務部 / 総務課". A child listed before its parent would find an empty entry that operator[]
  // creates, and its paths would silently lack the upper levels.
  for (const DemoSection& s : kSections) {  // parents come before their children
    const std::string code = s.code;
    if (std::string(s.parent) == "9999") {
      paths[code] = {code, s.name};
    } else {
      const auto& parent = paths[s.parent];
      const std::string tree = parent.first + "/" + code;
      // The root's name is left out of the paths below it, which is why its direct children do not
      // use parent.second.
      const std::string name = std::string(s.parent) == "0000"
                                   ? std::string("/ ") + s.name
                                   : parent.second + " / " + s.name;
      paths[code] = {tree, name};
    }
  }
}

// The password history row of a new user: the first generation holds its password.
[[nodiscard]] bool InsertPassGen(odbc::Connection& conn, const std::string& id,
                                 const std::string& hash, const std::string& today,
                                 const std::string& actor, std::string& errText) {
  // The values, column names and marks are extended together and must stay in the same order: 4
  // for the first generation, then 3 for each of generations 2 to 10, 31 in all.
  odbc::Params gen{id, hash, today, actor};
  std::string cols = "USER_ID, GEN01_PASS, GEN01_YMD, GEN01_USR";
  std::string marks = "?, ?, ?, ?";
  // The unused generations are written as empty text rather than left out of the INSERT, so they
  // do not depend on the columns' defaults.
  for (int g = 2; g <= 10; ++g) {
    char name[8];
    std::snprintf(name, sizeof name, "GEN%02d", g);
    for (const char* part : {"_PASS", "_YMD", "_USR"}) {
      cols += std::string(", ") + name + part;
      marks += ", ?";
      gen.emplace_back("");
    }
  }
  return Exec(conn, "INSERT INTO T_PASSGEN (" + cols + ") VALUES (" + marks + ")", gen, errText);
}

// The menu row of a new user: each menu code that `on` accepts is enabled, the others hold "ZZ".
[[nodiscard]] bool InsertMenus(odbc::Connection& conn, const std::string& id,
                               const std::function<bool(const std::string& code)>& on,
                               const std::string& today, const std::string& hms,
                               const std::string& actor, std::string& errText) {
  // Columns, marks and values grow in step, one of each per menu code. UPD_KBN is the exception:
  // its '3' is a literal in the marks and takes no value, so the 26 codes give 31 columns but 30
  // parameters.
  std::string menuCols = "USER_ID";
  std::string menuMarks = "?";
  odbc::Params menu{id};
  for (const char* code : kMenuCodes) {
    const std::string c = code;
    menuCols += ", MENU" + c;
    menuMarks += ", ?";
    // An enabled menu holds its own code, not a flag: MENU21 is "21" when on and "ZZ" when off.
    menu.emplace_back(on(c) ? c : std::string("ZZ"));
  }
  menuCols += ", UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR";
  menuMarks += ", '3', ?, ?, ?";
  menu.emplace_back(today);
  menu.emplace_back(hms);
  menu.emplace_back(actor);
  return Exec(conn, "INSERT INTO MENU_USER (" + menuCols + ") VALUES (" + menuMarks + ")", menu,
              errText);
}

// The first column of every row of a query.
[[nodiscard]] bool Column0(odbc::Connection& conn, const std::string& sql,
                           const odbc::Params& params, std::vector<std::string>& values,
                           std::string& errText) {
  // `values` is emptied once the query has succeeded, so one vector can serve several lookups in a
  // row, as `found` does in MakeAdmin. After a failure it may hold earlier or partial values and
  // must not be used.
  odbc::Recordset rs;
  odbc::Error e;
  if (!conn.Query(sql, params, rs, e)) {
    errText = StatementError(e, sql);
    return false;
  }
  values.clear();
  while (!rs.Eof()) {
    values.push_back(rs.Get(0));
    if (!rs.MoveNext(e)) {
      errText = StatementError(e, sql);
      return false;
    }
  }
  return true;
}

// The next 3-digit position after the highest one of a list ("001" for an empty list).
[[nodiscard]] bool NextPosition(odbc::Connection& conn, const std::string& sql,
                                const std::string& list, std::string& position,
                                std::string& errText) {
  // `sql` has to select a MAX and take `list` as its single parameter. MAX works on the position
  // text, which is right only while every position has three digits.
  std::vector<std::string> max;
  if (!Column0(conn, sql, {list}, max, errText)) return false;
  const long n = max.empty() ? 0 : std::atol(max[0].c_str());
  // A fourth digit would break the text order, since "1000" sorts before "999"; the next MAX would
  // then miss it. With 998 as the highest the answer is "999", and after that the call fails.
  if (n >= 999) {
    errText = "no position left after 999 in " + list;
    return false;
  }
  char seq[24];
  std::snprintf(seq, sizeof seq, "%03ld", n + 1);
  position = seq;
  return true;
}

}  // namespace

std::string Today() { return text::LocalNow().ymd; }

std::string NowHms() { return text::LocalNow().hms; }

std::string AddDays(const std::string& ymd, int days) {
  std::string out;
  // The empty answer doubles as a validity test: LoadDemo moves a date by 0 days to learn whether
  // it is one.
  return text::AddDaysYmd(ymd, days, out) ? out : "";
}

bool HashPassword(const std::string& password, std::string& hash, std::string& errText) {
  if (!crypto::HashPassword(password, hash)) {
    errText = "password hashing failed (libsodium not ready or out of memory)";
    return false;
  }
  return true;
}

bool CopyToWork(odbc::Connection& conn, std::string& errText) {
  try {
    // `tx` lives inside the try block, so it is destroyed before a catch handler runs; an early
    // return or an exception leaves without reaching Commit.
    Transaction tx(conn);
    if (!tx.Begin(errText)) return false;
    for (const Table& t : BaseTables()) {
      if (!t.hasWork) continue;
      std::string cols;
      // Naming the columns on both sides of the INSERT pairs them by name, so the live table and
      // its copy may hold them in a different order.
      for (const Column& c : t.columns) cols += (cols.empty() ? "" : ", ") + c.name;
      const std::string work = t.name + kWorkSuffix;
      // The old copy goes first: rows since deleted from the live table would otherwise remain,
      // and the INSERT would add the others a second time.
      if (!Exec(conn, "DELETE FROM " + work, {}, errText)) return false;
      if (!Exec(conn, "INSERT INTO " + work + " (" + cols + ") SELECT " + cols + " FROM " + t.name,
                {}, errText)) {
        return false;
      }
    }
    return tx.Commit(errText);
  } catch (const std::exception& ex) {
    errText = std::string("CopyToWork: ") + ex.what();
    return false;
  }
}

bool ClearThrowawayPasswords(odbc::Connection& conn, long& cleared, std::string& errText) {
  // Reset here, then raised as the updates run; the count means something only when the function
  // returns true, because it also rises for updates that are not committed in the end.
  cleared = 0;
  try {
    Transaction tx(conn);
    if (!tx.Begin(errText)) return false;
    for (const std::string& table : {std::string("T_USER"), std::string("T_USER") + kWorkSuffix}) {
      const std::string q = "SELECT USER_ID, PASSWORD FROM " + table;
      odbc::Recordset rs;
      odbc::Error e;
      if (!conn.Query(q, {}, rs, e)) {
        errText = StatementError(e, q);
        return false;
      }
      // The matching rows are gathered first and changed afterwards, so no UPDATE touches the
      // table while its rows are still being read.
      std::vector<std::pair<std::string, std::string>> old;
      while (!rs.Eof()) {
        if (crypto::IsMinimalCostHash(rs.Get(1))) old.emplace_back(rs.Get(0), rs.Get(1));
        if (!rs.MoveNext(e)) {
          errText = StatementError(e, q);
          return false;
        }
      }
      for (const auto& [id, hash] : old) {
        // The old hash in the condition limits the change to the value that was examined: a
        // password set for the user in the meantime has another hash and stays.
        if (!Exec(conn, "UPDATE " + table + " SET PASSWORD = '' WHERE USER_ID = ? AND PASSWORD = ?",
                  {id, hash}, errText)) {
          return false;
        }
        ++cleared;
      }
    }
    return tx.Commit(errText);
  } catch (const std::exception& ex) {
    errText = std::string("ClearThrowawayPasswords: ") + ex.what();
    return false;
  }
}

bool LoadDemo(odbc::Connection& conn, const DemoOptions& options, std::string& errText) {
  // An empty mark means that no row is written to ORGDB_DEMO.
  return LoadDemo(conn, options, "", errText);
}

bool LoadDemo(odbc::Connection& conn, const DemoOptions& options, const std::string& loadedBy,
              std::string& errText) {
  try {
    if (options.adminPassword.empty()) {
      errText = "the demo administrator's password is empty";
      return false;
    }
    const std::string today = options.today.empty() ? Today() : options.today;
    // Checked once before anything is written, since every later AddDays on this date relies on it
    // and would otherwise yield empty dates.
    if (AddDays(today, 0).empty()) {
      errText = "not a date (YYYYMMDD): " + today;
      return false;
    }
    // Read once, so that all rows of one load carry the same time.
    const std::string hms = NowHms();
    const std::string actor = kDemoAdminId;

    // Any single row in one of these tables stops the load, even a membership without a user or
    // section, so demo rows are not mixed with existing organisation data.
    for (const char* table : {"T_USER", "T_SECTION", "T_SECMEMBER"}) {
      long n = 0;
      if (!CountRows(conn, table, n, errText)) return false;
      if (n > 0) {
        errText = std::string("the database already holds organisation data (") + table +
                  "); the demo loads only into empty tables";
        return false;
      }
    }

    // Password hashing is slow by design, so it is done before the transaction opens, and a
    // failure here leaves nothing to undo.
    std::string adminHash;
    if (!HashPassword(options.adminPassword, adminHash, errText)) return false;

    Transaction tx(conn);
    if (!tx.Begin(errText)) return false;

    for (const DemoPost& p : kPosts) {
      if (!Exec(conn, "INSERT INTO T_POST_MST (POST_CD, POST_NAME, CLASS_CD) VALUES (?, ?, ?)",
                {p.code, p.name, p.cls}, errText)) {
        return false;
      }
    }

    std::map<std::string, std::pair<std::string, std::string>> paths;
    BuildPaths(paths);
    for (const DemoSection& s : kSections) {
      const auto& path = paths[s.code];
      if (!Exec(conn,
                "INSERT INTO T_SECTION (SEC_CD, SEC_NM, DSP_NM, JOI_SEC, SEC_SEQ, SEC_TREE, "
                "TREE_NM, IMAIL_LIST, BUSHO_CD, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '3', ?, ?, ?)",
                {s.code, s.name, s.dispName, s.parent, s.seq, path.first, path.second,
                 odbc::Param::Null(), s.busho, today, hms, actor},
                errText)) {
        return false;
      }
    }

    for (const DemoUser& u : kUsers) {
      // Nobody is given a password for the other users: they get none (no hash), which every
      // check of a login reads as "cannot log in" until an administrator sets one. A hash of a
      // password nobody knows would look like a working login to the rules that count who can.
      const std::string hash = actor == u.id ? adminHash : std::string();
      const std::string mail = std::string(u.id) + "@example.jp";
      if (!Exec(conn,
                "INSERT INTO T_USER (USER_ID, NAME_KJ, NAME_KN, PASSWORD, PASSWORD_YMD, MAIL, "
                "IMAIL_FLG, MAIL_USE_FLG, MAIL_NM, EXT_TEL, POST_NM, DSP_NM, UPD_KBN, UPD_YMD, "
                "UPD_HMS, UPD_USR) VALUES (?, ?, ?, ?, ?, ?, '0', ?, ?, ?, ?, ?, '3', ?, ?, ?)",
                {u.id, u.nameKj, u.nameKn, hash, today, mail, u.mailUse, u.nameKj, u.extTel,
                 u.postNm, "", today, hms, actor},
                errText)) {
        return false;
      }

      // Menus: the administrator has all; the others all but the administration menus
      // (70-79), and the mail menus (07, 23) follow the mail-use flag.
      const bool isAdmin = actor == u.id;
      const bool mailUse = std::string(u.mailUse) == "1";
      if (!InsertPassGen(conn, u.id, hash, today, actor, errText) ||
          !InsertMenus(
              conn, u.id,
              [&](const std::string& c) {
                // Codes are compared as text. Of the 26 codes, 16 are below "70": ito gets all of
                // these, rokkaku, whose flag is "0", gets 14 because 07 and 23 become "ZZ", and
                // admin gets all 26.
                return isAdmin || (c < "70" && (mailUse || (c != "07" && c != "23")));
              },
              today, hms, actor, errText)) {
        return false;
      }

      if (!Exec(conn,
                "INSERT INTO T_SCHOPEN (KEY_CD, OPEN_KBN, OPEN_ID, SHORI_LVL, UPD_KBN, UPD_YMD, "
                "UPD_HMS, UPD_USR) VALUES (?, '2', ?, 'Z', '3', ?, ?, ?)",
                {u.id, u.id, today, hms, actor}, errText)) {
        return false;
      }
    }

    // A section's counter starts at 0 when first looked up and is raised before use, so its first
    // member is "001". In 0006 that gives matsumoto 001, rokkaku 002 and nakamura 003.
    std::map<std::string, int> nextSeq;
    for (const DemoMembership& m : kMemberships) {
      char seq[16];
      std::snprintf(seq, sizeof seq, "%03d", ++nextSeq[m.section]);
      // Loaded on 20240315, the old membership of matsumoto ends on 20240213 and the new one
      // starts on 20240214.
      const std::string end = m.endDays == kNoEnd ? kOpenEnd : AddDays(today, m.endDays);
      if (!Exec(conn,
                "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN, USER_SEQ, POST_CD, ST_YMD, "
                "ED_YMD, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, '3', ?, ?, ?)",
                {m.section, m.user, m.kind, seq, m.post, AddDays(today, m.startDays), end, today,
                 hms, actor},
                errText)) {
        return false;
      }
    }

    for (const DemoAccess& a : kAccesses) {
      if (!Exec(conn,
                "INSERT INTO ACCESS_INFO (USER_ID, ACC_YMD, ACC_HMS, ACC_DATA_KBN, ACC_PAGE_KBN, "
                "ACC_DATA_KEY, ACC_SEC_CD) VALUES (?, ?, ?, '1', ?, '', ?)",
                {a.user, AddDays(today, a.day), a.hms, a.page, a.section}, errText)) {
        return false;
      }
    }
    // Written before the commit, so the mark and the data appear together or not at all.
    if (!loadedBy.empty() &&
        !Exec(conn, "INSERT INTO ORGDB_DEMO (LOADED_BY) VALUES (?)", {loadedBy},
              errText)) {
      return false;
    }
    return tx.Commit(errText);
  } catch (const std::exception& ex) {
    errText = std::string("LoadDemo: ") + ex.what();
    return false;
  }
}

bool MakeAdmin(odbc::Connection& conn, const AdminOptions& options, std::string& errText) {
  try {
    if (options.userId.empty() || options.password.empty()) {
      errText = "the user id and the password must not be empty";
      return false;
    }
    // Only what the login can be given again: an id and a password that a CP932 client sends
    // as they are, and a password the user dialog takes. The password's characters are never
    // named.
    std::string why = WhyNotCp932Text(options.userId);
    // The WhyNot functions answer with the reason as text, and an empty answer means the value is
    // acceptable.
    if (!why.empty()) {
      errText = "the user id " + options.userId + " " + why + ": the login could never match it";
      return false;
    }
    why = WhyNotCp932Text(options.password, false);
    // Asked only when the first check found nothing, so the message gives the first reason and
    // does not overwrite it.
    if (why.empty()) why = WhyNotAdminPassword(options.password);
    if (!why.empty()) {
      errText = "the password " + why;
      return false;
    }
    const std::string today = options.today.empty() ? Today() : options.today;
    const std::string hms = NowHms();
    const std::string actor = kToolActor;
    std::string hash;
    if (!HashPassword(options.password, hash, errText)) return false;

    Transaction tx(conn);
    if (!tx.Begin(errText)) return false;

    // The section, when SQL removed it: at the top level, after the other top-level sections.
    std::vector<std::string> found;
    if (!Column0(conn, "SELECT SEC_CD FROM T_SECTION WHERE SEC_CD = ?", {kAdminSection}, found,
                 errText)) {
      return false;
    }
    if (found.empty()) {
      std::string seq;
      // "9999" is the parent of top-level sections, as in the demo's root. When the root at 001 is
      // the only one there, the new section gets 002; its code path and name path are just its own
      // code and name.
      if (!NextPosition(conn, "SELECT MAX(SEC_SEQ) FROM T_SECTION WHERE JOI_SEC = ?", "9999",
                        seq, errText) ||
          !Exec(conn,
                "INSERT INTO T_SECTION (SEC_CD, SEC_NM, DSP_NM, JOI_SEC, SEC_SEQ, SEC_TREE, "
                "TREE_NM, IMAIL_LIST, BUSHO_CD, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) "
                "VALUES (?, ?, '', '9999', ?, ?, ?, ?, '', '3', ?, ?, ?)",
                {kAdminSection, kAdminSectionName, seq, kAdminSection, kAdminSectionName,
                 odbc::Param::Null(), today, hms, actor},
                errText)) {
        return false;
      }
    }

    // The user: a new password for one that exists (ids compare without regard to case),
    // otherwise a new user with every menu.
    if (!Column0(conn, "SELECT USER_ID FROM T_USER WHERE USER_ID = ?", {options.userId}, found,
                 errText)) {
      return false;
    }
    // From here on the stored spelling is used: if "Taro" exists and "TARO" was given, the
    // statements below write and look for "Taro".
    const std::string id = found.empty() ? options.userId : found[0];
    // Only an id about to be created has to pass the rules for new ids; an existing user whose id
    // would fail them can still be made administrator.
    why = found.empty() ? WhyNotNewId(id, kMaxUserIdChars) : "";
    if (!why.empty()) {
      errText = "no user " + id + ", and the service takes no such new user id (" + why + ")";
      return false;
    }
    // An existing user gets a new password and update stamp only; the name, mail and menu settings
    // stay as they were.
    if (!found.empty()) {
      if (!Exec(conn,
                "UPDATE T_USER SET PASSWORD = ?, PASSWORD_YMD = ?, UPD_KBN = '2', UPD_YMD = ?, "
                "UPD_HMS = ?, UPD_USR = ? WHERE USER_ID = ?",
                {hash, today, today, hms, actor, id}, errText)) {
        return false;
      }
    } else if (!Exec(conn,
                     "INSERT INTO T_USER (USER_ID, NAME_KJ, NAME_KN, PASSWORD, PASSWORD_YMD, "
                     "MAIL, IMAIL_FLG, MAIL_USE_FLG, MAIL_NM, EXT_TEL, POST_NM, DSP_NM, UPD_KBN, "
                     "UPD_YMD, UPD_HMS, UPD_USR) "
                     "VALUES (?, ?, ?, ?, ?, '', '0', '0', '', '', '', '', '3', ?, ?, ?)",
                     {id, id, id, hash, today, today, hms, actor}, errText) ||
               !InsertPassGen(conn, id, hash, today, actor, errText) ||
               !InsertMenus(conn, id, [](const std::string&) { return true; }, today, hms, actor,
                            errText)) {
      return false;
    }

    // The membership: valid from today at the latest, with an open end.
    if (!Column0(conn, "SELECT ST_YMD FROM T_SECMEMBER WHERE SEC_CD = ? AND USER_ID = ?",
                 {kAdminSection, id}, found, errText)) {
      return false;
    }
    if (!found.empty()) {
      // Dates in YYYYMMDD form compare correctly as text. With today 20240315, a start of 20230401
      // is kept, while 20250101 or an empty start becomes 20240315, so an earlier start is not
      // lost and a future one does not delay the access.
      const std::string start = found[0].empty() || found[0] > today ? today : found[0];
      // Section kind, position and post are not in the SET list, so a membership that was primary
      // remains so.
      if (!Exec(conn,
                "UPDATE T_SECMEMBER SET ST_YMD = ?, ED_YMD = '99999999', UPD_KBN = '2', "
                "UPD_YMD = ?, UPD_HMS = ?, UPD_USR = ? WHERE SEC_CD = ? AND USER_ID = ?",
                {start, today, hms, actor, kAdminSection, id}, errText)) {
        return false;
      }
    } else {
      std::string seq;
      // Not primary: the user may be primary in a section of its own already.
      if (!NextPosition(conn, "SELECT MAX(USER_SEQ) FROM T_SECMEMBER WHERE SEC_CD = ?",
                        kAdminSection, seq, errText) ||
          !Exec(conn,
                "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, SEC_KBN, USER_SEQ, POST_CD, ST_YMD, "
                "ED_YMD, UPD_KBN, UPD_YMD, UPD_HMS, UPD_USR) "
                "VALUES (?, ?, '0', ?, ?, ?, '99999999', '3', ?, ?, ?)",
                {kAdminSection, id, seq, odbc::Param::Null(), today, today, hms, actor},
                errText)) {
        return false;
      }
    }
    // The commit's own result is returned: a failure at this last step is reported as a failure of
    // the whole operation.
    return tx.Commit(errText);
  } catch (const std::exception& ex) {
    errText = std::string("MakeAdmin: ") + ex.what();
    return false;
  }
}

}  // namespace orgdb
