#include "db/tables.h"

#include <cstdio>

namespace orgdb {
namespace {

// Lengths are generous: SQLite does not enforce them and PostgreSQL should not refuse a value
// that SQLite takes.
constexpr int kIdLen = 50;      // user ids, facility codes, other ids
constexpr int kCodeLen = 20;    // section, post, department and kind codes
constexpr int kFlagLen = 10;    // one-character flags and kinds
constexpr int kDateLen = 10;    // "YYYYMMDD"
constexpr int kTimeLen = 10;    // "HHMMSS" or "HHMM"
constexpr int kSeqLen = 10;     // "001"
constexpr int kNameLen = 200;   // names and readings
constexpr int kTextLen = 255;   // other short free text
constexpr int kLongLen = 4000;  // free text that may run long (purpose, place, paths)
constexpr int kHashLen = 128;   // libsodium crypto_pwhash_str output (at most 127 characters)

Column Code(const std::string& name, int size = kCodeLen) { return {name, ColKind::Code, size}; }
Column Id(const std::string& name) { return {name, ColKind::Code, kIdLen}; }
Column Text(const std::string& name, int size) { return {name, ColKind::Text, size}; }
Column Flag(const std::string& name) { return {name, ColKind::Text, kFlagLen}; }
Column Date(const std::string& name) { return {name, ColKind::Text, kDateLen}; }
Column Time(const std::string& name) { return {name, ColKind::Text, kTimeLen}; }
Column Int(const std::string& name) { return {name, ColKind::Int, 0}; }

std::string TwoDigits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// The update stamps of the organisation and reservation tables.
void AddStamps(std::vector<Column>& cols) {
  cols.push_back(Flag("UPD_KBN"));
  cols.push_back(Date("UPD_YMD"));
  cols.push_back(Time("UPD_HMS"));
  cols.push_back(Id("UPD_USR"));
}

std::vector<Table> MakeTables() {
  std::vector<Table> t;

  // --- Organisation tables ---
  {
    Table u{"T_USER", {Id("USER_ID"), Text("NAME_KJ", kNameLen), Text("NAME_KN", kNameLen),
                       Text("PASSWORD", kHashLen), Date("PASSWORD_YMD"),
                       // An address or a mail-server alias; aliases are compared with user ids.
                       Code("MAIL", kTextLen), Flag("IMAIL_FLG"), Flag("MAIL_USE_FLG"),
                       Text("MAIL_NM", kNameLen), Text("EXT_TEL", 50), Text("POST_NM", kNameLen),
                       Text("DSP_NM", kNameLen)},
            {"USER_ID"}, "", true};
    AddStamps(u.columns);
    t.push_back(u);
  }
  {
    Table s{"T_SECTION", {Code("SEC_CD"), Text("SEC_NM", kNameLen), Text("DSP_NM", kNameLen),
                          Code("JOI_SEC"), Text("SEC_SEQ", kSeqLen), Code("SEC_TREE", kTextLen),
                          Text("TREE_NM", kLongLen), Code("IMAIL_LIST", kIdLen), Code("BUSHO_CD")},
            {"SEC_CD"}, "", true};
    AddStamps(s.columns);
    t.push_back(s);
  }
  {
    Table m{"T_SECMEMBER", {Code("SEC_CD"), Id("USER_ID"), Flag("SEC_KBN"), Text("USER_SEQ", kSeqLen),
                            Code("POST_CD"), Date("ST_YMD"), Date("ED_YMD")},
            {"SEC_CD", "USER_ID"}, "", true};
    AddStamps(m.columns);
    t.push_back(m);
  }
  t.push_back(Table{"T_POST_MST", {Code("POST_CD"), Text("POST_NAME", kNameLen), Code("CLASS_CD")},
                    {"POST_CD"}, "", false});
  // The highest section code each section table (T_SECTION, T_SECTION_WORK) ever gave, so that
  // a deleted section's code is never given to another section. One table for both, with no
  // staging copy: copying the live tables into the staging ones leaves the staging counter.
  t.push_back(Table{"T_SECCD_LAST", {Code("SEC_MST", kIdLen), Code("LAST_CD")}, {"SEC_MST"}, "",
                    false});
  {
    Table mu{"MENU_USER", {Id("USER_ID")}, {"USER_ID"}, "", true};
    for (const char* code : {"01", "02", "03", "04", "05", "06", "07", "21", "22", "23", "24", "25",
                             "26", "27", "50", "51", "70", "71", "72", "73", "74", "75", "76", "77",
                             "78", "79"}) {
      mu.columns.push_back(Flag(std::string("MENU") + code));
    }
    AddStamps(mu.columns);
    t.push_back(mu);
  }
  {
    Table pg{"T_PASSGEN", {Id("USER_ID")}, {"USER_ID"}, "", true};
    for (int g = 1; g <= 10; ++g) {
      const std::string gen = "GEN" + TwoDigits(g);
      pg.columns.push_back(Text(gen + "_PASS", kHashLen));
      pg.columns.push_back(Date(gen + "_YMD"));
      pg.columns.push_back(Id(gen + "_USR"));
    }
    t.push_back(pg);
  }
  {
    Table so{"T_SCHOPEN", {Id("KEY_CD"), Flag("OPEN_KBN"), Id("OPEN_ID"), Flag("SHORI_LVL")},
             {}, "", true};
    AddStamps(so.columns);
    t.push_back(so);
  }

  // --- Groupware tables that the user and section deletions clean up (stand-ins: the
  //     columns those deletions use) ---
  for (const char* name : {"t_bbsopen", "t_rsvopen", "t_linkopen", "t_cabopen", "t_adbkopen",
                           "T_TOPICOPEN"}) {
    t.push_back(Table{name, {Id("KEY_CD"), Flag("OPEN_KBN"), Id("OPEN_ID")}, {}, "", true});
  }
  t.push_back(Table{"rsv_approver_member", {Id("SHISETSU_CD"), Id("USER_ID")}, {}, "", true});
  t.push_back(Table{"EVENT_GPINFO", {Text("REC_NO", kIdLen), Code("SEC_CD")}, {}, "", true});
  t.push_back(Table{"WF_KENGEN", {Id("KEY_CD"), Flag("OPEN_KBN"), Id("OPEN_ID")}, {}, "", false});
  t.push_back(Table{"custom_info", {Id("USER_ID"), Id("MEMBER_ID")}, {}, "", false});
  t.push_back(Table{"PSADGP_INFO", {Id("USER_ID"), Code("ADGP_CD")}, {}, "", false});
  t.push_back(Table{"PSADDR_INFO", {Code("ADGP_CD"), Text("REC_NO", kIdLen)}, {}, "", false});
  for (const char* name : {"custom_master", "top_setting", "user_setting", "mail_setting",
                           "MYLINK_INFO", "TODO_INFO", "MESSAGE_MAIL", "MESSAGE_INFO", "WF_NENKYU",
                           "WF_SYUKKINBO", "WF_SYUKKINBO_RIREKI"}) {
    t.push_back(Table{name, {Id("USER_ID")}, {}, "", false});
  }

  // --- Access statistics ---
  t.push_back(Table{"ACCESS_INFO", {Id("USER_ID"), Date("ACC_YMD"), Time("ACC_HMS"),
                                    Text("ACC_DATA_KBN", kCodeLen), Text("ACC_PAGE_KBN", kCodeLen),
                                    Text("ACC_DATA_KEY", kTextLen), Code("ACC_SEC_CD")},
                    {}, "", false});
  {
    Table th{"ACCESS_TIME_BAT", {Date("ACC_BH_YMD"), Id("ACC_BH_USER_ID"), Code("ACC_BH_SEC_CD"),
                                 Text("ACC_BH_PAGE_KBN", kCodeLen)},
             {"ACC_BH_YMD", "ACC_BH_USER_ID", "ACC_BH_SEC_CD", "ACC_BH_PAGE_KBN"}, "", false};
    for (int h = 0; h <= 23; ++h) th.columns.push_back(Int("ACC_BH_H" + TwoDigits(h)));
    th.columns.push_back(Date("UPD_YMD"));
    th.columns.push_back(Time("UPD_HMS"));
    t.push_back(th);
  }
  {
    Table tp{"ACCESS_PAGE_BAT", {Date("ACC_BP_YMD"), Id("ACC_BP_USER_ID"), Code("ACC_BP_SEC_CD")},
             {"ACC_BP_YMD", "ACC_BP_USER_ID", "ACC_BP_SEC_CD"}, "", false};
    for (int p = 1; p <= 30; ++p) tp.columns.push_back(Int("ACC_BP_PAGE" + TwoDigits(p)));
    tp.columns.push_back(Date("UPD_YMD"));
    tp.columns.push_back(Time("UPD_HMS"));
    t.push_back(tp);
  }

  // --- Reservations, presence and schedules ---
  {
    Table r{"RESERVE_INFO", {Text("NENDO", kCodeLen), Text("REC_NO", kIdLen), Id("USER_ID"),
                             Id("SHISETSU_CD"), Date("ST_YMD"), Date("ED_YMD"), Time("ST_TIME"),
                             Time("ED_TIME"), Flag("STATUS"), Text("MOKUTEKI", kLongLen),
                             Flag("DEL_FLG"), Flag("APP_KBN"), Id("APP_USR"), Date("APP_YMD"),
                             Time("APP_HMS")},
            {"NENDO", "REC_NO"}, "", false};
    AddStamps(r.columns);
    t.push_back(r);
  }
  t.push_back(Table{"SHISETSU_MST", {Id("SHISETSU_CD"), Text("SHISETSU_NAME", kNameLen),
                                     Flag("APPROVE_FLG"), Text("APPROVE_CONF", kFlagLen)},
                    {"SHISETSU_CD"}, "", false});
  t.push_back(Table{"RSV_APPROVE_STATUS", {Text("NENDO", kCodeLen), Text("REC_NO", kIdLen),
                                           Id("USER_ID"), Flag("STATUS")},
                    {"NENDO", "REC_NO", "USER_ID"}, "", false});
  {
    Table s{"SCHEDULE_INFO", {Text("REC_NO", kIdLen), Id("SYOKUIN_CD"), Date("ST_YMD"),
                              Date("ED_YMD"), Time("ST_TIME"), Time("ED_TIME"),
                              Text("BASYO", kLongLen), Flag("KOUKAI_KUBUN"), Flag("DATA_KUBUN"),
                              Code("TEKIYOU_CD"), Flag("sakujyo_flg")},
            {"REC_NO"}, "", false};
    AddStamps(s.columns);
    t.push_back(s);
  }
  t.push_back(Table{"ZAI_TAIYOU_TBL", {Code("TEKIYOU_CD"), Code("ZAI_STATE_CD")}, {"TEKIYOU_CD"},
                    "", false});
  {
    Table z{"ZAISEKI_INFO", {Text("REC_NO", kIdLen), Date("YMD"), Flag("DATA_KBN"), Id("USER_ID"),
                             Code("ZAI_STATE_CD"), Time("ST_HM"), Time("ED_HM"),
                             Text("BASYO", kLongLen)},
            {}, "", false};
    AddStamps(z.columns);
    t.push_back(z);
  }

  // --- Login log and bulletin-board read log ---
  for (const char* name : {"LOG_GET", "LOG_GET_BAT"}) {
    t.push_back(Table{name, {Id("USER_ID"), Date("LOG_YMD"), Text("LOG_KBN", kCodeLen),
                             Time("LOG_HMS"), Text("LOG_ADDRESS", kTextLen), Id("LOG_USER_ID")},
                      {}, "", false});
  }
  const std::vector<Column> bbs{Id("USER_ID"), Date("LOG_BBS_YMD"), Time("LOG_BBS_HMS"),
                                Text("LOG_BBS_NENDO", kCodeLen), Text("LOG_BBS_REC_NO", kIdLen),
                                Text("LOG_BBS_RESP_IDX", kIdLen), Text("LOG_BBS_ADDRESS", kTextLen)};
  t.push_back(Table{"LOG_BBS_GET", bbs, {}, "", false});
  t.push_back(Table{"LOG_BBS_BAT", bbs,
                    {"USER_ID", "LOG_BBS_NENDO", "LOG_BBS_REC_NO", "LOG_BBS_RESP_IDX"},
                    "PK_LOG_BBS_BAT", false});
  // The batch programs' marks that must change together with their deletes (one value a key).
  t.push_back(Table{"BATCH_MARK", {Text("MARK_KEY", kTextLen), Text("MARK_VALUE", kTextLen)},
                    {"MARK_KEY"}, "", false});
  // Who loaded the demo organisation: a mark the loader gives, stored in the load's own
  // transaction, so that a loader interrupted after the commit still knows its own data.
  t.push_back(Table{"ORGDB_DEMO", {Text("LOADED_BY", kTextLen)}, {}, "", false});
  return t;
}

std::string ColumnType(const Column& c, Dialect d) {
  switch (c.kind) {
    case ColKind::Int:
      return "INTEGER";
    case ColKind::Code:
      if (d == Dialect::Postgres) return "CITEXT";
      return "VARCHAR(" + std::to_string(c.size) + ") COLLATE NOCASE";
    case ColKind::Text:
      break;
  }
  return "VARCHAR(" + std::to_string(c.size) + ")";
}

}  // namespace

const std::vector<Table>& BaseTables() {
  static const std::vector<Table> tables = MakeTables();
  return tables;
}

std::vector<Table> AllTables() {
  std::vector<Table> all;
  for (const Table& t : BaseTables()) {
    all.push_back(t);
    if (t.hasWork) {
      Table w = t;
      w.name += kWorkSuffix;
      w.hasWork = false;
      w.primaryKeyName.clear();  // constraint names are unique per schema on PostgreSQL
      all.push_back(w);
    }
  }
  return all;
}

Dialect DialectOf(const odbc::Connection& conn) {
  return conn.IsPostgres() ? Dialect::Postgres : Dialect::SQLite;
}

std::string AddColumnSql(const Table& table, const Column& column, Dialect dialect) {
  return "ALTER TABLE " + table.name + " ADD COLUMN " + column.name + " " +
         ColumnType(column, dialect);
}

std::string CreateTableSql(const Table& table, Dialect dialect) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + table.name + " (";
  bool first = true;
  for (const Column& c : table.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += c.name + " " + ColumnType(c, dialect);
    for (const std::string& k : table.primaryKey) {
      if (k == c.name) {
        sql += " NOT NULL";
        break;
      }
    }
  }
  if (!table.primaryKey.empty()) {
    sql += ", ";
    if (!table.primaryKeyName.empty()) sql += "CONSTRAINT " + table.primaryKeyName + " ";
    sql += "PRIMARY KEY (";
    for (size_t i = 0; i < table.primaryKey.size(); ++i) {
      if (i) sql += ", ";
      sql += table.primaryKey[i];
    }
    sql += ")";
  }
  sql += ")";
  return sql;
}

std::vector<PgFunction> PostgresFunctions() {
  // citext = text would otherwise resolve to text = text and compare case-sensitively, e.g.
  // for SEC_CD = '$' || ?; the operators on these make every comparison of a code with text
  // ignore case too.
  std::vector<PgFunction> fns;
  for (const auto& [name, op] : {std::pair<std::string, std::string>{"orgdb_ci_eq", "="},
                                 std::pair<std::string, std::string>{"orgdb_ci_ne", "<>"}}) {
    fns.push_back({name + "(citext,text)",
                   "CREATE FUNCTION " + name + "(citext, text) RETURNS boolean LANGUAGE sql "
                   "IMMUTABLE STRICT PARALLEL SAFE AS 'SELECT $1 " + op + " $2::citext'"});
    fns.push_back({name + "(text,citext)",
                   "CREATE FUNCTION " + name + "(text, citext) RETURNS boolean LANGUAGE sql "
                   "IMMUTABLE STRICT PARALLEL SAFE AS 'SELECT $1::citext " + op + " $2'"});
  }
  return fns;
}

std::vector<PgOperator> PostgresOperators() {
  std::vector<PgOperator> ops;
  for (const auto& [left, right] : {std::pair<std::string, std::string>{"citext", "text"},
                                    std::pair<std::string, std::string>{"text", "citext"}}) {
    const std::string args = "LEFTARG = " + left + ", RIGHTARG = " + right;
    ops.push_back({"=", left, right,
                   "CREATE OPERATOR = (" + args +
                       ", FUNCTION = orgdb_ci_eq, COMMUTATOR = =, NEGATOR = <>, "
                       "RESTRICT = eqsel, JOIN = eqjoinsel)"});
    ops.push_back({"<>", left, right,
                   "CREATE OPERATOR <> (" + args +
                       ", FUNCTION = orgdb_ci_ne, COMMUTATOR = <>, NEGATOR = =, "
                       "RESTRICT = neqsel, JOIN = neqjoinsel)"});
  }
  return ops;
}

std::vector<Index> Indexes() {
  // The user list pages through the users in one of five orders, the user id breaking ties
  // (and the kana-row filter ranges over the reading); the section lists go by parent and
  // order number, the whole tree by depth first; a section's members by their order number,
  // a user's memberships by the user id (the key starts with the section). The reservation and
  // presence batches select by day.
  static const std::vector<Index> base = {
      {"IX_USER_NAME_KJ", "T_USER", {"NAME_KJ", "USER_ID"}},
      {"IX_USER_NAME_KN", "T_USER", {"NAME_KN", "USER_ID"}},
      {"IX_USER_POST_NM", "T_USER", {"POST_NM", "USER_ID"}},
      {"IX_USER_DSP_NM", "T_USER", {"DSP_NM", "USER_ID"}},
      {"IX_USER_MAIL", "T_USER", {"MAIL", "USER_ID"}},
      {"IX_SECTION_JOI", "T_SECTION", {"JOI_SEC", "SEC_SEQ"}},
      {"IX_SECTION_JOI_NM", "T_SECTION", {"JOI_SEC", "SEC_NM", "SEC_SEQ"}},
      {"IX_SECTION_DEPTH", "T_SECTION", {"LENGTH(SEC_TREE)", "JOI_SEC", "SEC_SEQ"}},
      {"IX_SECMEMBER_SEQ", "T_SECMEMBER", {"SEC_CD", "USER_SEQ"}},
      {"IX_SECMEMBER_USER", "T_SECMEMBER", {"USER_ID"}},
      // The reservation batches pick the reservations that begin or end on a day, the
      // presence batch the schedules that span it.
      {"IX_RESERVE_ST_YMD", "RESERVE_INFO", {"ST_YMD"}},
      {"IX_RESERVE_ED_YMD", "RESERVE_INFO", {"ED_YMD"}},
      {"IX_SCHEDULE_YMD", "SCHEDULE_INFO", {"ST_YMD", "ED_YMD"}},
  };
  std::vector<Index> out;
  for (const Index& ix : base) {
    out.push_back(ix);
    for (const Table& t : BaseTables()) {
      if (t.name == ix.table && t.hasWork) {
        out.push_back({ix.name + "_W", ix.table + kWorkSuffix, ix.keys});
      }
    }
  }
  return out;
}

std::string CreateIndexSql(const Index& index) {
  std::string keys;
  for (const std::string& k : index.keys) keys += (keys.empty() ? "" : ", ") + k;
  return "CREATE INDEX IF NOT EXISTS " + index.name + " ON " + index.table + " (" + keys + ")";
}

std::string SchemaScript(Dialect dialect) {
  std::string out;
  if (dialect == Dialect::Postgres) {
    out += "-- The database's LC_CTYPE must be 'C': citext then folds the ASCII letters only, as\n"
           "-- user ids compare (createdb --lc-ctype=C --template=template0).\n";
    out += std::string(kCreateCitext) + ";\n";
    out += "-- Create each function and operator once (there is no IF NOT EXISTS for them).\n";
    for (const PgFunction& f : PostgresFunctions()) out += f.createSql + ";\n";
    for (const PgOperator& op : PostgresOperators()) out += op.createSql + ";\n";
  }
  for (const Table& t : AllTables()) out += CreateTableSql(t, dialect) + ";\n";
  for (const Index& ix : Indexes()) out += CreateIndexSql(ix) + ";\n";
  return out;
}

}  // namespace orgdb
