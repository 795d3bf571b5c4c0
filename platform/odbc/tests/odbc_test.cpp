#include "platform/odbc/odbc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tcprelay.h"
#include "tests/support/testdb.h"
#include "tests/support/wait.h"

namespace {

using testsupport::DbKind;
using testsupport::Exec;
using testsupport::Rows;
using Table = std::vector<std::vector<std::string>>;

// Every test makes the tables it needs on an empty database of each kind.
class OdbcTest : public testsupport::DbTest {
 protected:
  bool WithSchema() const override { return false; }

  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    conn_ = db_.Connect();
    ASSERT_TRUE(conn_.IsOpen());
    Exec(conn_, "CREATE TABLE item (id INTEGER PRIMARY KEY, name VARCHAR(200), note TEXT)");
  }

  long Count(odbc::Connection& conn, const std::string& where = "1 = 1",
             const odbc::Params& params = {}) {
    auto rows = Rows(conn, "SELECT COUNT(*) FROM item WHERE " + where, params);
    return rows.size() == 1 ? std::stol(rows[0][0]) : -1;
  }

  void Fill(int n) {
    for (int i = 1; i <= n; ++i) {
      Exec(conn_, "INSERT INTO item (id, name, note) VALUES (?, ?, ?)",
           {i, "name" + std::to_string(i), "note" + std::to_string(i)});
    }
  }

  odbc::Connection conn_;
};

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_P(OdbcTest, ReportsTheDbms) {
  EXPECT_EQ(conn_.DbmsName(), GetParam() == DbKind::SQLite ? "SQLite" : "PostgreSQL");
  EXPECT_EQ(conn_.IsPostgres(), GetParam() == DbKind::Postgres);
}

TEST_P(OdbcTest, JapaneseTextRoundTripsAtAnyLength) {
  // Lengths around the bind and read chunk sizes; 3-byte characters put chunk ends inside a
  // character, and the leading "a" shifts them once more.
  const std::vector<std::string> values = {
      "髙橋 ①～−¬ ｱ \\~ 日本語",
      Repeat("漢", 2731),              // 8193 bytes
      "a" + Repeat("字", 2730),        // 8191 bytes
      Repeat("あいうえお髙①", 1000),   // 20000 bytes
      Repeat("x", 8191) + "漢",
  };
  for (size_t i = 0; i < values.size(); ++i) {
    Exec(conn_, "INSERT INTO item (id, note) VALUES (?, ?)",
         {static_cast<int>(i), values[i]});
  }
  for (auto cursor : {odbc::CursorType::ForwardOnly, odbc::CursorType::Static}) {
    odbc::Recordset rs;
    odbc::Error err;
    ASSERT_TRUE(conn_.Query("SELECT id, note FROM item ORDER BY id", {}, rs, err, cursor))
        << err.StandardText();
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_FALSE(rs.Eof());
      std::string note = rs.Get("note");
      EXPECT_EQ(note.size(), values[i].size()) << "row " << i;
      EXPECT_TRUE(note == values[i]) << "row " << i;
      ASSERT_TRUE(rs.MoveNext(err)) << err.StandardText();
    }
    EXPECT_TRUE(rs.Eof());
  }
  // A bound Japanese value finds its row.
  auto rows = Rows(conn_, "SELECT id FROM item WHERE note = ?", {values[0]});
  EXPECT_EQ(rows, (Table{{"0"}}));
}

// Rows come from the driver in blocks into bound buffers of a few hundred bytes a value: values
// longer than the buffer (also in a short declared column, which SQLite does not enforce),
// NULLs, and a last block that is not full must all read back whole, by every way of reading.
TEST_P(OdbcTest, BlockFetchReadsLongValuesNullsAndAPartialLastBlock) {
  const bool sqlite = GetParam() == DbKind::SQLite;
  Exec(conn_, "CREATE TABLE wide (id INTEGER PRIMARY KEY, code VARCHAR(4), name VARCHAR(600), "
              "note TEXT)");
  const std::vector<std::string> names = {
      "", "a", Repeat("x", 511), Repeat("x", 512), Repeat("髙", 171), "b" + Repeat("字", 170),
      Repeat("y", 31), Repeat("y", 32)};
  const std::vector<std::string> notes = {
      Repeat("z", 513), "", Repeat("あいうえお髙①", 1000), "n", Repeat("漢", 2731)};
  const int kRows = 2 * 256 + 37;
  std::vector<std::vector<std::string>> want;  // id, code, name, note ("\x01" for NULL)
  const std::string kNull = "\x01";
  odbc::Error err;
  ASSERT_TRUE(conn_.BeginTrans(err));
  for (int i = 0; i < kRows; ++i) {
    std::string code = sqlite && i % 5 == 0 ? Repeat("長い", 20 + i) : "c" + std::to_string(i % 10);
    std::string name = names[static_cast<size_t>(i) % names.size()];
    std::string note = notes[static_cast<size_t>(i) % notes.size()];
    odbc::Param nameParam = i % 7 == 3 ? odbc::Param::Null() : odbc::Param(name);
    odbc::Param noteParam = i % 11 == 0 ? odbc::Param::Null() : odbc::Param(note);
    Exec(conn_, "INSERT INTO wide (id, code, name, note) VALUES (?, ?, ?, ?)",
         {i, code, nameParam, noteParam});
    want.push_back({std::to_string(i), code, i % 7 == 3 ? kNull : name,
                    i % 11 == 0 ? kNull : note});
  }
  ASSERT_TRUE(conn_.CommitTrans(err));
  auto check = [&](odbc::Recordset& rs, int i) {
    const auto& w = want[static_cast<size_t>(i)];
    EXPECT_EQ(rs.Get("id"), w[0]);
    EXPECT_TRUE(rs.Get("CODE") == w[1]) << "row " << i;
    for (int c = 2; c < 4; ++c) {
      const bool null = w[static_cast<size_t>(c)] == kNull;
      EXPECT_EQ(rs.IsNull(c), null) << "row " << i << " column " << c;
      const std::string& v = null ? std::string() : w[static_cast<size_t>(c)];
      EXPECT_EQ(rs.Get(c).size(), v.size()) << "row " << i << " column " << c;
      EXPECT_TRUE(rs.Get(c) == v) << "row " << i << " column " << c;
    }
  };
  const std::string sql = "SELECT id, code, name, note FROM wide ORDER BY id";
  {
    odbc::Recordset rs;
    ASSERT_TRUE(conn_.Query(sql, {}, rs, err)) << err.StandardText();
    for (int i = 0; i < kRows; ++i) {
      ASSERT_FALSE(rs.Eof()) << "row " << i;
      check(rs, i);
      ASSERT_TRUE(rs.MoveNext(err)) << err.StandardText();
    }
    EXPECT_TRUE(rs.Eof());
  }
  {
    odbc::Recordset rs;
    ASSERT_TRUE(conn_.Query(sql, {}, rs, err, odbc::CursorType::Static)) << err.StandardText();
    EXPECT_EQ(rs.RecordCount(), kRows);
    for (long pos : {257L, 1L, 256L, static_cast<long>(kRows), 512L, 513L}) {
      ASSERT_TRUE(rs.SetAbsolutePosition(pos, err)) << pos;
      EXPECT_EQ(rs.AbsolutePosition(), pos);
      check(rs, static_cast<int>(pos - 1));
    }
  }
  for (auto cursor : {odbc::CursorType::ForwardOnly, odbc::CursorType::Static}) {
    odbc::Recordset rs;
    ASSERT_TRUE(conn_.Query(sql, {}, rs, err, cursor)) << err.StandardText();
    ASSERT_TRUE(rs.MoveNext(err));
    Table cols;
    ASSERT_TRUE(rs.GetRows(cols, err)) << err.StandardText();
    ASSERT_EQ(cols.size(), 4u);
    ASSERT_EQ(cols[0].size(), static_cast<size_t>(kRows - 1));
    for (int i = 1; i < kRows; ++i) {
      for (size_t c = 0; c < 4; ++c) {
        const std::string& w = want[static_cast<size_t>(i)][c];
        EXPECT_TRUE(cols[c][static_cast<size_t>(i - 1)] == (w == kNull ? "" : w))
            << "row " << i << " column " << c;
      }
    }
  }
}

// Buffers come from a pool and are not cleared, and their rows per fetch depend on the
// columns: many columns (a row wider than a block), a wide column, values longer than their
// buffer, a value that fills it exactly, and short values read into buffers that held long
// ones, through plain and prepared queries run again on the same connection.
TEST_P(OdbcTest, ManyAndWideColumnsReadWholeFromReusedBuffers) {
  constexpr int kColumns = 150;
  std::string create = "CREATE TABLE many (id INTEGER PRIMARY KEY", cols = "id", marks = "?";
  for (int c = 0; c < kColumns; ++c) {
    create += ", c" + std::to_string(c) + " VARCHAR(1000)";
    cols += ", c" + std::to_string(c);
    marks += ", ?";
  }
  Exec(conn_, create + ", wide VARCHAR(4000))");
  cols += ", wide";
  marks += ", ?";
  constexpr int kRows = 6;
  const size_t lengths[] = {0, 1, 31, 32, 511, 512, 513, 700};
  Table want;
  for (int r = 0; r < kRows; ++r) {
    odbc::Params params = {r};
    want.push_back({std::to_string(r)});
    for (int c = 0; c < kColumns; ++c) {
      // Long and short values take turns in each column from row to row.
      const size_t len = lengths[static_cast<size_t>(r * 3 + c) % std::size(lengths)];
      std::string v = Repeat(std::string(1, static_cast<char>('a' + (r + c) % 26)), len);
      if (c % 9 == 4 && len >= 3) v = Repeat("髙", len / 3);
      params.emplace_back(v);
      want.back().push_back(v);
    }
    const std::string wide = r % 2 ? "w" : Repeat("字①", 700 + r);
    params.emplace_back(wide);
    want.back().push_back(wide);
    Exec(conn_, "INSERT INTO many (" + cols + ") VALUES (" + marks + ")", params);
  }
  odbc::Error err;
  for (int round = 0; round < 2; ++round) {
    for (bool prepared : {false, true}) {
      for (bool descending : {false, true}) {
        SCOPED_TRACE(std::string(prepared ? "prepared" : "plain") +
                     (descending ? ", descending" : ""));
        odbc::Recordset rs;
        const std::string sql =
            "SELECT " + cols + " FROM many ORDER BY id" + (descending ? " DESC" : "");
        ASSERT_TRUE(prepared ? conn_.QueryPrepared(sql, {}, rs, err)
                             : conn_.Query(sql, {}, rs, err))
            << err.StandardText();
        ASSERT_EQ(rs.FieldCount(), kColumns + 2);
        for (int i = 0; i < kRows; ++i) {
          ASSERT_FALSE(rs.Eof());
          const auto& w = want[static_cast<size_t>(descending ? kRows - 1 - i : i)];
          for (int c = 0; c < kColumns + 2; ++c) {
            ASSERT_TRUE(rs.View(c) == w[static_cast<size_t>(c)])
                << "row " << w[0] << " column " << c << ": " << rs.View(c).size() << " bytes";
          }
          ASSERT_TRUE(rs.MoveNext(err)) << err.StandardText();
        }
        EXPECT_TRUE(rs.Eof());
      }
    }
  }
}

// A prepared query runs again with new values, beside an open one of the same text, and after
// a failed run.
TEST_P(OdbcTest, PreparedQueriesRunAgainWithNewValues) {
  Fill(300);
  odbc::Error err;
  const std::string sql = "SELECT id, name FROM item WHERE id >= ? ORDER BY id";
  odbc::Recordset outer;
  ASSERT_TRUE(conn_.QueryPrepared(sql, {290}, outer, err)) << err.StandardText();
  for (int start : {1, 150, 299, 301}) {
    odbc::Recordset rs;
    ASSERT_TRUE(conn_.QueryPrepared(sql, {start}, rs, err)) << err.StandardText();
    int n = 0;
    for (; !rs.Eof(); ++n) {
      EXPECT_EQ(rs.Get("name"), "name" + std::to_string(start + n));
      ASSERT_TRUE(rs.MoveNext(err)) << err.StandardText();
    }
    EXPECT_EQ(n, std::max(0, 301 - start));
  }
  EXPECT_EQ(outer.Get(0), "290");
  odbc::Recordset bad;
  EXPECT_FALSE(conn_.QueryPrepared("SELECT id FROM no_such_table WHERE id = ?", {1}, bad, err));
  EXPECT_FALSE(err.message.empty());
  odbc::Recordset again;
  ASSERT_TRUE(conn_.QueryPrepared(sql, {300}, again, err)) << err.StandardText();
  EXPECT_EQ(again.Get(0), "300");
}

TEST_P(OdbcTest, NullReadsAsEmptyAndEmptyTextStaysText) {
  Exec(conn_, "INSERT INTO item (id, name, note) VALUES (?, ?, ?)", {1, odbc::Param::Null(), ""});
  EXPECT_EQ(Count(conn_, "name IS NULL"), 1);
  EXPECT_EQ(Count(conn_, "note IS NULL"), 0);
  EXPECT_EQ(Count(conn_, "note = ?", {""}), 1);
  odbc::Recordset rs;
  odbc::Error err;
  ASSERT_TRUE(conn_.Query("SELECT name, note FROM item", {}, rs, err));
  std::string v = "untouched";
  ASSERT_TRUE(rs.Field("name", v, err));
  EXPECT_EQ(v, "");
  EXPECT_TRUE(rs.IsNull(0));
  EXPECT_FALSE(rs.IsNull(1));
  EXPECT_EQ(rs.Get(1), "");
}

TEST_P(OdbcTest, BoundValuesAreNeverSql) {
  const std::vector<std::string> nasty = {
      "O'Brien", "'; DROP TABLE item; --", "a\"b", "x' OR '1'='1", "semi;colon;", "?", "\\'",
  };
  for (size_t i = 0; i < nasty.size(); ++i) {
    Exec(conn_, "INSERT INTO item (id, name) VALUES (?, ?)", {static_cast<int>(i), nasty[i]});
  }
  EXPECT_EQ(Count(conn_), static_cast<long>(nasty.size()));
  for (size_t i = 0; i < nasty.size(); ++i) {
    EXPECT_EQ(Rows(conn_, "SELECT id FROM item WHERE name = ?", {nasty[i]}),
              (Table{{std::to_string(i)}}))
        << nasty[i];
  }
  EXPECT_EQ(Count(conn_, "name = ?", {"x"}), 0);
}

TEST_P(OdbcTest, IntegersAndRowCounts) {
  Exec(conn_, "CREATE TABLE big (n BIGINT)");
  for (long long v : {0LL, -1LL, 1LL << 40, -(1LL << 62)}) {
    Exec(conn_, "INSERT INTO big (n) VALUES (?)", {v});
  }
  Exec(conn_, "INSERT INTO big (n) VALUES (?)", {size_t{7}});
  EXPECT_EQ(Rows(conn_, "SELECT n FROM big WHERE n > ? AND n < ?", {1u, 100ul}), (Table{{"7"}}));
  EXPECT_EQ(Rows(conn_, "SELECT n FROM big WHERE n < ? ORDER BY n", {0}),
            (Table{{std::to_string(-(1LL << 62))}, {"-1"}}));
  Fill(3);
  odbc::Error err;
  long long n = 99;
  ASSERT_TRUE(conn_.Execute("UPDATE item SET name = ? WHERE id >= ?", {"x", 2}, err, &n));
  EXPECT_EQ(n, 2);
  // A change that touches no row succeeds with a count of 0.
  ASSERT_TRUE(conn_.Execute("DELETE FROM item WHERE id = ?", {42}, err, &n))
      << err.StandardText();
  EXPECT_EQ(n, 0);
}

TEST_P(OdbcTest, CommitAndRollbackAsSeenFromAnotherConnection) {
  auto other = db_.Connect();
  odbc::Error err;
  ASSERT_TRUE(conn_.BeginTrans(err)) << err.StandardText();
  EXPECT_TRUE(conn_.InTransaction());
  Exec(conn_, "INSERT INTO item (id, name) VALUES (?, ?)", {1, "committed"});
  EXPECT_EQ(Count(other), 0);
  ASSERT_TRUE(conn_.CommitTrans(err)) << err.StandardText();
  EXPECT_FALSE(conn_.InTransaction());
  EXPECT_EQ(Count(other), 1);

  ASSERT_TRUE(conn_.BeginTrans(err));
  Exec(conn_, "INSERT INTO item (id, name) VALUES (?, ?)", {2, "rolled back"});
  Exec(conn_, "UPDATE item SET name = ? WHERE id = ?", {"changed", 1});
  EXPECT_EQ(Count(conn_), 2);
  ASSERT_TRUE(conn_.RollbackTrans(err)) << err.StandardText();
  EXPECT_EQ(Rows(other, "SELECT id, name FROM item"), (Table{{"1", "committed"}}));

  // Autocommit is back on: a plain statement is seen at once.
  Exec(conn_, "INSERT INTO item (id, name) VALUES (?, ?)", {3, "autocommit"});
  EXPECT_EQ(Count(other), 2);
}

TEST_P(OdbcTest, TransactionCallsOutOfOrderFail) {
  odbc::Error err;
  EXPECT_FALSE(conn_.CommitTrans(err));
  EXPECT_FALSE(err.message.empty());
  err.Clear();
  EXPECT_FALSE(conn_.RollbackTrans(err));
  EXPECT_FALSE(err.message.empty());
  ASSERT_TRUE(conn_.BeginTrans(err));
  err.Clear();
  EXPECT_FALSE(conn_.BeginTrans(err));
  EXPECT_FALSE(err.message.empty());
  EXPECT_TRUE(conn_.InTransaction());
  EXPECT_TRUE(conn_.RollbackTrans(err));
}

TEST_P(OdbcTest, ClosingWithAnOpenTransactionRollsBack) {
  auto other = db_.Connect();
  odbc::Error err;
  {
    auto c = db_.Connect();
    ASSERT_TRUE(c.BeginTrans(err));
    Exec(c, "INSERT INTO item (id) VALUES (?)", {1});
    ASSERT_TRUE(c.Close(err)) << err.StandardText();
    EXPECT_FALSE(c.IsOpen());
  }
  {
    auto c = db_.Connect();
    ASSERT_TRUE(c.BeginTrans(err));
    Exec(c, "INSERT INTO item (id) VALUES (?)", {2});
    // destroyed here
  }
  EXPECT_EQ(Count(other), 0);
  // Neither left a lock behind.
  Exec(other, "INSERT INTO item (id) VALUES (?)", {3});
  EXPECT_EQ(Count(other), 1);
}

TEST_P(OdbcTest, ConstraintViolationCarriesTheDriversDetails) {
  Fill(1);
  odbc::Error err;
  EXPECT_FALSE(conn_.Execute("INSERT INTO item (id, name) VALUES (?, ?)", {1, "dup"}, err));
  EXPECT_EQ(err.sqlstate.size(), 5u) << err.sqlstate;
  EXPECT_FALSE(err.message.empty());
  if (GetParam() == DbKind::Postgres) {
    EXPECT_EQ(err.sqlstate, "23505");
    EXPECT_NE(err.message.find("duplicate key"), std::string::npos) << err.message;
  } else {
    EXPECT_NE(err.message.find("UNIQUE constraint failed"), std::string::npos) << err.message;
    EXPECT_EQ(err.native, 19);  // SQLITE_CONSTRAINT
  }
  EXPECT_EQ(err.StandardText(), "エラー番号 " + std::to_string(err.native) + " [" +
                                    err.sqlstate + "] " + err.message);
  // The connection is still usable.
  EXPECT_EQ(Count(conn_), 1);
}

TEST_P(OdbcTest, ColumnsAreFoundWithoutRegardToCase) {
  Fill(1);
  odbc::Recordset rs;
  odbc::Error err;
  ASSERT_TRUE(conn_.Query("SELECT id AS User_Id, name AS SEC_NM FROM item", {}, rs, err));
  ASSERT_EQ(rs.FieldCount(), 2);
  EXPECT_EQ(rs.FieldIndex("USER_ID"), 0);
  EXPECT_EQ(rs.FieldIndex("user_id"), 0);
  EXPECT_EQ(rs.FieldIndex("Sec_Nm"), 1);
  EXPECT_EQ(rs.Get("UsEr_Id"), "1");
  EXPECT_EQ(rs.Get("sec_nm"), "name1");
  std::string v = "kept";
  EXPECT_FALSE(rs.Field("NO_SUCH", v, err));
  EXPECT_EQ(err.native, 3265);
  EXPECT_NE(err.message.find("NO_SUCH"), std::string::npos);
  EXPECT_EQ(v, "kept");
  EXPECT_EQ(rs.Get("NO_SUCH"), "");
  EXPECT_FALSE(rs.Field(2, v, err));
  EXPECT_EQ(rs.FieldName(5), "");
}

TEST_P(OdbcTest, StaticCursorPositionsAndStopsPastTheEnd) {
  Fill(3);
  odbc::Recordset rs;
  odbc::Error err;
  ASSERT_TRUE(conn_.Query("SELECT id FROM item ORDER BY id", {}, rs, err,
                          odbc::CursorType::Static));
  EXPECT_EQ(rs.RecordCount(), 3);
  EXPECT_EQ(rs.AbsolutePosition(), 1);
  ASSERT_TRUE(rs.SetAbsolutePosition(3, err));
  EXPECT_EQ(rs.Get("id"), "3");
  ASSERT_TRUE(rs.SetAbsolutePosition(2, err));
  EXPECT_EQ(rs.AbsolutePosition(), 2);
  EXPECT_EQ(rs.Get("id"), "2");
  ASSERT_TRUE(rs.MoveNext(err));
  EXPECT_EQ(rs.Get("id"), "3");

  for (long bad : {4L, 0L, -1L}) {
    ASSERT_TRUE(rs.SetAbsolutePosition(1, err));
    EXPECT_FALSE(rs.SetAbsolutePosition(bad, err)) << bad;
    EXPECT_TRUE(rs.Eof()) << bad;
    std::string v;
    EXPECT_FALSE(rs.Field("id", v, err));
    EXPECT_EQ(err.native, odbc::kNoCurrentRecord);
  }
  EXPECT_FALSE(rs.MoveNext(err));
  EXPECT_EQ(err.native, odbc::kNoCurrentRecord);

  odbc::Recordset empty;
  ASSERT_TRUE(conn_.Query("SELECT id FROM item WHERE id > ?", {10}, empty, err,
                          odbc::CursorType::Static));
  EXPECT_TRUE(empty.Eof());
  EXPECT_EQ(empty.RecordCount(), 0);
  EXPECT_FALSE(empty.SetAbsolutePosition(1, err));

  odbc::Recordset forward;
  ASSERT_TRUE(conn_.Query("SELECT id FROM item", {}, forward, err));
  EXPECT_EQ(forward.RecordCount(), -1);
  EXPECT_FALSE(forward.SetAbsolutePosition(1, err));
  EXPECT_FALSE(err.message.empty());
}

TEST_P(OdbcTest, GetRowsGivesColumnsThenRowsFromTheCurrentRow) {
  Fill(3);
  for (auto cursor : {odbc::CursorType::ForwardOnly, odbc::CursorType::Static}) {
    odbc::Recordset rs;
    odbc::Error err;
    ASSERT_TRUE(conn_.Query("SELECT id, name, note FROM item ORDER BY id", {}, rs, err, cursor));
    ASSERT_TRUE(rs.MoveNext(err));
    Table cols;
    ASSERT_TRUE(rs.GetRows(cols, err)) << err.StandardText();
    EXPECT_EQ(cols, (Table{{"2", "3"}, {"name2", "name3"}, {"note2", "note3"}}));
    EXPECT_TRUE(rs.Eof());
    // At the end: the no-current-record error, and the target is left as it was.
    EXPECT_FALSE(rs.GetRows(cols, err));
    EXPECT_EQ(err.native, odbc::kNoCurrentRecord);
    EXPECT_EQ(cols.size(), 3u);
  }
  odbc::Recordset empty;
  odbc::Error err;
  ASSERT_TRUE(conn_.Query("SELECT id FROM item WHERE id < ?", {0}, empty, err));
  Table cols{{"kept"}};
  EXPECT_FALSE(empty.GetRows(cols, err));
  EXPECT_EQ(err.native, odbc::kNoCurrentRecord);
  EXPECT_EQ(cols, (Table{{"kept"}}));
}

TEST_P(OdbcTest, PreparedStatementRebindsEachTime) {
  odbc::Prepared ins;
  odbc::Error err;
  ASSERT_TRUE(conn_.Prepare("INSERT INTO item (id, note) VALUES (?, ?)", ins, err))
      << err.StandardText();
  ASSERT_TRUE(ins.IsOpen());
  const std::vector<odbc::Params> rows = {
      {1, "短い"}, {2, Repeat("長い", 3000)}, {3, odbc::Param::Null()}, {4, ""}};
  for (const auto& p : rows) {
    long long n = 0;
    ASSERT_TRUE(ins.Execute(p, err, &n)) << err.StandardText();
    EXPECT_EQ(n, 1);
  }
  EXPECT_FALSE(ins.Execute({1, "dup"}, err));
  EXPECT_FALSE(err.message.empty());
  ASSERT_TRUE(ins.Execute({5, "after a failure"}, err)) << err.StandardText();
  EXPECT_EQ(Rows(conn_, "SELECT id, note FROM item WHERE id <> 2 ORDER BY id"),
            (Table{{"1", "短い"}, {"3", ""}, {"4", ""}, {"5", "after a failure"}}));
  EXPECT_EQ(Rows(conn_, "SELECT note FROM item WHERE id = 2")[0][0], Repeat("長い", 3000));
  EXPECT_EQ(Count(conn_, "note IS NULL"), 1);
  ins.Close();
  EXPECT_FALSE(ins.IsOpen());
  EXPECT_FALSE(ins.Execute({6, "closed"}, err));
}

TEST_P(OdbcTest, ObjectsOutlivingTheirConnectionFailCleanly) {
  Fill(3);
  odbc::Recordset rs;
  odbc::Prepared stmt;
  odbc::Error err;
  ASSERT_TRUE(conn_.Query("SELECT id FROM item ORDER BY id", {}, rs, err));
  ASSERT_TRUE(conn_.Prepare("SELECT 1", stmt, err));
  ASSERT_TRUE(conn_.Close(err));
  EXPECT_FALSE(conn_.IsOpen());
  EXPECT_EQ(rs.Get("id"), "1");  // the row already read stays readable
  EXPECT_FALSE(rs.MoveNext(err));
  EXPECT_TRUE(rs.Eof());
  EXPECT_FALSE(stmt.Execute({}, err));
  EXPECT_FALSE(conn_.Execute("SELECT 1", {}, err));
  EXPECT_FALSE(conn_.Query("SELECT 1", {}, rs, err));
  EXPECT_FALSE(conn_.BeginTrans(err));
  EXPECT_TRUE(conn_.Close(err));  // closing twice is harmless
}

TEST_P(OdbcTest, MovingAConnectionMovesItsTransaction) {
  odbc::Error err;
  ASSERT_TRUE(conn_.BeginTrans(err));
  Exec(conn_, "INSERT INTO item (id) VALUES (?)", {1});
  odbc::Connection moved(std::move(conn_));
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_TRUE(moved.InTransaction());
  EXPECT_FALSE(conn_.IsOpen());
  EXPECT_FALSE(conn_.Execute("INSERT INTO item (id) VALUES (?)", {2}, err));
  EXPECT_FALSE(err.message.empty());
  ASSERT_TRUE(moved.CommitTrans(err)) << err.StandardText();
  EXPECT_EQ(Count(moved), 1);
  // A moved-from connection can be opened again.
  ASSERT_TRUE(conn_.Open(db_.dsn, db_.user, db_.password, err)) << err.StandardText();
  EXPECT_EQ(Count(conn_), 1);
}

TEST_P(OdbcTest, MissingTableIsAnErrorNotAThrow) {
  odbc::Recordset rs;
  odbc::Error err;
  EXPECT_FALSE(conn_.Query("SELECT x FROM no_such_table", {}, rs, err));
  EXPECT_FALSE(rs.IsOpen());
  EXPECT_TRUE(rs.Eof());
  EXPECT_NE(err.message.find("no_such_table"), std::string::npos) << err.message;
  err.Clear();
  EXPECT_FALSE(conn_.Execute("DELETE FROM no_such_table WHERE id = ?", {1}, err));
  EXPECT_FALSE(err.message.empty());
  EXPECT_EQ(err.StandardText().rfind("エラー番号 ", 0), 0u);
  if (GetParam() == DbKind::Postgres) {
    EXPECT_EQ(err.sqlstate, "42P01");
  }
}

TEST_P(OdbcTest, ADatabaseAddedAfterTheFirstConnectIsReachable) {
  testsupport::TestDb second;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(GetParam(), second, errText, false)) << errText;
  EXPECT_NE(second.dsn, db_.dsn);
  auto c = second.Connect();
  ASSERT_TRUE(c.IsOpen());
  Exec(c, "CREATE TABLE other (id INTEGER)");
  // Each DSN reaches its own database.
  odbc::Recordset rs;
  odbc::Error err;
  EXPECT_FALSE(conn_.Query("SELECT id FROM other", {}, rs, err));
}

TEST_P(OdbcTest, SeparateConnectionsWorkFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRows = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      odbc::Connection c;
      odbc::Error err;
      if (!c.Open(db_.dsn, db_.user, db_.password, err)) {
        ++failures;
        return;
      }
      for (int i = 0; i < kRows; ++i) {
        int id = t * 1000 + i;
        odbc::Recordset rs;
        if (!c.Execute("INSERT INTO item (id, name) VALUES (?, ?)", {id, "スレッド"}, err) ||
            !c.Query("SELECT name FROM item WHERE id = ?", {id}, rs, err) ||
            rs.Get("name") != "スレッド") {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(conn_), kThreads * kRows);
}

// The HTTP server opens a connection per request on many threads at once; the SQLite driver
// is not safe while several threads connect at the same moment, so the layer must keep that
// from crashing the process.
// Aimed at the SQLite driver, whose connects and disconnects are unsafe beside each other: many
// rounds give an unlocked one many chances to meet another. On PostgreSQL the same lock makes
// every connect wait its turn and each costs a server process and a password exchange, so a
// few rounds show that open, query and close from many threads work, at a tenth of the time.
TEST_P(OdbcTest, ManyThreadsOpeningAndClosingAtOnce) {
  constexpr int kThreads = 8;
  const int kRounds = GetParam() == DbKind::Postgres ? 4 : 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        odbc::Connection c;
        odbc::Error err;
        odbc::Recordset rs;
        if (!c.Open(db_.dsn, db_.user, db_.password, err) ||
            !c.Query("SELECT COUNT(*) FROM item", {}, rs, err) || rs.Get(0) != "0" ||
            !c.Close(err)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The HTTP server runs requests on a thread pool: a connection that waits for a lock held by
// another must not keep that other connection from committing (no process-wide serialisation).
TEST_P(OdbcTest, AWaitingConnectionDoesNotBlockTheLockHolder) {
  Fill(1);
  auto holder = db_.Connect();
  auto waiter = db_.Connect();
  odbc::Error err;
  ASSERT_TRUE(holder.BeginTrans(err));
  Exec(holder, "UPDATE item SET name = ? WHERE id = ?", {"holder", 1});
  std::atomic<bool> waiterOk{false};
  std::thread t([&] {
    odbc::Error e;
    waiterOk = waiter.Execute("UPDATE item SET name = ? WHERE id = ?", {"waiter", 1}, e);
  });
  // Proceed once the waiter is known to wait for the lock.
  std::string why;
  const bool blocked = testsupport::WaitUntilBlocked(db_, ::getpid(), why);
  EXPECT_TRUE(holder.CommitTrans(err)) << err.StandardText();
  t.join();
  ASSERT_TRUE(blocked) << why;
  EXPECT_TRUE(waiterOk.load());
  EXPECT_EQ(Rows(holder, "SELECT name FROM item"), (Table{{"waiter"}}));
}

// A prepared statement run again and again keeps its markers bound between executions and
// only copies the new values in: every execution must still store exactly its own values,
// whatever the values before it were (longer, shorter, empty, NULL, past the VARCHAR size).
TEST_P(OdbcTest, EachPreparedExecutionStoresItsOwnValues) {
  const std::string kNull = "<null>";
  const std::vector<std::vector<std::string>> values = {
      {"a", "x"},
      {std::string(33, 'b'), ""},                // longer than a first buffer, then empty
      {"", std::string(9000, 'c')},              // past the VARCHAR size: bound anew
      {kNull, "短い"},                           // shorter after longer, NULL after text
      {"d", kNull},                              // text after NULL
      {std::string(150, 'e'), std::string(7999, 'f')},
      {"g", "h"},                                // short after long in both
  };
  // Two rows a statement, as an import sends them.
  odbc::Prepared ins;
  odbc::Error err;
  ASSERT_TRUE(conn_.Prepare("INSERT INTO item (id, name, note) VALUES (?, ?, ?), (?, ?, ?)",
                            ins, err))
      << err.StandardText();
  auto param = [&](const std::string& v) {
    return v == kNull ? odbc::Param::Null() : odbc::Param(v);
  };
  Table expected;
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    const int id = static_cast<int>(i) * 2;
    odbc::Params p = {id + 1, param(values[i][0]), param(values[i][1]),
                      id + 2, param(values[i + 1][0]), param(values[i + 1][1])};
    long long n = 0;
    ASSERT_TRUE(ins.Execute(p, err, &n)) << i << ": " << err.StandardText();
    EXPECT_EQ(n, 2);
    expected.push_back({std::to_string(id + 1), values[i][0], values[i][1]});
    expected.push_back({std::to_string(id + 2), values[i + 1][0], values[i + 1][1]});
  }
  // A failing execution (a duplicate key) leaves the next one its own values too.
  EXPECT_FALSE(ins.Execute({1, "dup", "dup", 100, "dup", "dup"}, err));
  ASSERT_TRUE(ins.Execute({101, "i", "j", 102, odbc::Param::Null(), ""}, err))
      << err.StandardText();
  expected.push_back({"101", "i", "j"});
  expected.push_back({"102", kNull, ""});
  EXPECT_EQ(Rows(conn_, "SELECT id, COALESCE(name, '<null>'), COALESCE(note, '<null>') "
                        "FROM item ORDER BY id"),
            expected);
}

INSTANTIATE_TEST_SUITE_P(Db, OdbcTest, testsupport::BothDatabases(), testsupport::DbParamName);

// A writer holding the SQLite file makes another writer fail after the DSN's timeout (the
// waiter's own DSN, with a short one).
TEST(OdbcSqlite, BusyFileGivesAnErrorBack) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::SQLite, db, errText, false)) << errText;
  constexpr std::chrono::milliseconds kTimeout{300};
  std::string shortDsn;
  ASSERT_TRUE(testsupport::AddSqliteDsn(db, kTimeout, shortDsn, errText)) << errText;
  auto holder = db.Connect();
  odbc::Connection waiter;
  odbc::Error err;
  ASSERT_TRUE(waiter.Open(shortDsn, "", "", err)) << err.StandardText();
  Exec(holder, "CREATE TABLE t (id INTEGER)");
  ASSERT_TRUE(holder.BeginTrans(err));
  Exec(holder, "INSERT INTO t (id) VALUES (?)", {1});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter.Execute("INSERT INTO t (id) VALUES (?)", {2}, err));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout) << "gave up before its timeout";
  EXPECT_NE(err.message.find("locked"), std::string::npos) << err.StandardText();
  ASSERT_TRUE(holder.CommitTrans(err)) << err.StandardText();
  ASSERT_TRUE(waiter.Execute("INSERT INTO t (id) VALUES (?)", {2}, err)) << err.StandardText();
  EXPECT_EQ(Rows(waiter, "SELECT COUNT(*) FROM t"), (Table{{"2"}}));
}

// Every test program sets SQLite up through the server's own call before its first connection,
// so tests run the engine as the server does: memory statistics off (with them on, SQLite takes
// a process-wide lock on every allocation that the server never takes). Once SQLite has started
// the call can change nothing, and says so.
TEST(OdbcSqlite, TestProgramsRunSqliteAsTheServerDoes) {
  auto connect = [] {
    testsupport::TestDb db;
    std::string errText;
    if (!testsupport::CreateTestDb(DbKind::SQLite, db, errText, false)) return odbc::Connection();
    return db.Connect();
  };
  // The comparison below means something: with the statistics on, a connection shows memory in
  // use. Exit 3: SQLite had already started in this process (the whole program in one run).
  // Not under ThreadSanitizer: that connection is the very one it reports (a lock-order
  // inversion between SQLite's own mutexes).
#ifndef __SANITIZE_THREAD__
  EXPECT_EXIT(
      {
        if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) != SQLITE_OK) std::exit(3);
        auto conn = connect();
        std::exit(!conn.IsOpen() ? 2 : sqlite3_memory_used() > 0 ? 0 : 1);
      },
      [](int status) {
        return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
      },
      "");
#endif
  auto conn = connect();
  ASSERT_TRUE(conn.IsOpen());
  Exec(conn, "CREATE TABLE t (v VARCHAR(2000))");
  Exec(conn, "INSERT INTO t (v) VALUES (?)", {std::string(1000, 'x')});
  EXPECT_EQ(sqlite3_memory_used(), 0) << "SQLite runs with its memory statistics on";
  EXPECT_FALSE(odbc::TuneForServer()) << "a setting made after SQLite started cannot take effect";
}

TEST(OdbcOpen, MissingDsnIsAClearError) {
  testsupport::TestDb db;
  std::string errText;
  // Makes this process's ODBC configuration, so the DSN is missing from a real odbc.ini.
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::SQLite, db, errText, false)) << errText;
  odbc::Connection conn;
  odbc::Error err;
  EXPECT_FALSE(conn.Open("no_such_dsn", "", "", err));
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_EQ(err.sqlstate, "IM002");
  EXPECT_NE(err.message.find("Data source name not found"), std::string::npos) << err.message;
  EXPECT_FALSE(conn.Execute("SELECT 1", {}, err));
  EXPECT_TRUE(conn.Close(err));
}

TEST(OdbcOpen, WrongPostgresPasswordIsAClearError) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, db, errText, false)) << errText;
  odbc::Connection conn;
  odbc::Error err;
  EXPECT_FALSE(conn.Open(db.dsn, db.user, "wrong-password", err));
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_NE(err.message.find("password authentication failed"), std::string::npos)
      << err.StandardText();
  EXPECT_EQ(err.message.find("wrong-password"), std::string::npos);
  // The right password still works afterwards.
  EXPECT_TRUE(conn.Open(db.dsn, db.user, db.password, err)) << err.StandardText();
}

// Connection reuse as the web server runs it (odbc::KeepConnections): a closed connection keeps
// its server session for the next open of the same DSN and user, so whatever state it is closed
// in is what the next user gets.
class OdbcPool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string errText;
    ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, db_, errText, false)) << errText;
    auto c = db_.Connect();
    Exec(c, "CREATE TABLE item (id INTEGER PRIMARY KEY, name VARCHAR(200))");
    c = odbc::Connection();
    odbc::KeepConnections(kKept);
  }

  void TearDown() override { odbc::KeepConnections(0); }

  static std::string Backend(odbc::Connection& c) {
    auto rows = Rows(c, "SELECT pg_backend_pid()");
    return rows.size() == 1 ? rows[0][0] : "";
  }

  void Terminate(odbc::Connection& admin, const std::string& victim) {
    EXPECT_EQ(Rows(admin, "SELECT pg_terminate_backend(CAST(? AS INTEGER))", {victim}),
              (Table{{"1"}}));
    // The kept session must really be gone before the test uses it again, or the test would
    // pass without ever reconnecting.
    const bool gone = testsupport::WaitUntil([&] {
      auto rows = Rows(admin, "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = "
                              "CAST(? AS INTEGER)", {victim});
      return !rows.empty() && rows[0][0] == "0";
    });
    ASSERT_TRUE(gone) << "backend " << victim << " still listed after its termination";
  }

  static constexpr int kKept = 4;
  testsupport::TestDb db_;
};

// Closed in a transaction (by Close or by the destructor), the session must come back with
// the work rolled back, no transaction open and autocommit on: otherwise the next user's
// plain statements never commit.
TEST_F(OdbcPool, ASessionClosedInATransactionComesBackClean) {
  auto other = db_.Connect();  // held open, so it never takes the session under test
  for (bool byDestructor : {false, true}) {
    SCOPED_TRACE(byDestructor ? "destructor" : "Close");
    std::string first;
    {
      auto c = db_.Connect();
      first = Backend(c);
      odbc::Error err;
      ASSERT_TRUE(c.BeginTrans(err)) << err.StandardText();
      Exec(c, "INSERT INTO item (id, name) VALUES (?, ?)", {1, "left open"});
      if (!byDestructor) {
        ASSERT_TRUE(c.Close(err)) << err.StandardText();
      }
    }
    auto c = db_.Connect();
    EXPECT_EQ(Backend(c), first) << "the closed session was not reused";
    EXPECT_FALSE(c.InTransaction());
    EXPECT_EQ(Rows(c, "SELECT now() = statement_timestamp()"), (Table{{"1"}}))
        << "a transaction is still open";
    Exec(c, "INSERT INTO item (id, name) VALUES (?, ?)", {2, "autocommit"});
    EXPECT_EQ(Rows(other, "SELECT id FROM item"), (Table{{"2"}}));
    Exec(c, "DELETE FROM item");
  }
}

// The web server opens and closes on many threads at once: a session is never handed to two
// open connections, and each thread's transactions stay its own.
TEST_F(OdbcPool, ConcurrentOpensNeverShareASession) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::mutex mutex;
  std::set<std::string> inUse;
  std::atomic<int> failures{0}, shared{0}, committed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        odbc::Connection c;
        odbc::Error err;
        if (!c.Open(db_.dsn, db_.user, db_.password, err)) {
          ++failures;
          continue;
        }
        odbc::Recordset rs;
        if (!c.Query("SELECT pg_backend_pid()", {}, rs, err)) {
          ++failures;
          continue;
        }
        std::string pid = rs.Get(0);
        rs.Close();
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (!inUse.insert(pid).second) ++shared;
        }
        int id = t * 1000 + r;
        bool commit = r % 2 == 0;
        if (!c.BeginTrans(err) ||
            !c.Execute("INSERT INTO item (id, name) VALUES (?, ?)", {id, "スレッド"}, err) ||
            !c.Query("SELECT name FROM item WHERE id = ?", {id}, rs, err) ||
            rs.Get(0) != "スレッド" || (commit && !c.CommitTrans(err))) {
          ++failures;
        } else if (commit) {
          ++committed;
        }
        rs.Close();
        {
          std::lock_guard<std::mutex> lock(mutex);
          inUse.erase(pid);
        }
        // Uncommitted rounds are left to Close, which rolls them back.
        if (!c.Close(err)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared.load(), 0);
  auto c = db_.Connect();
  EXPECT_EQ(Rows(c, "SELECT COUNT(*) FROM item"), (Table{{std::to_string(committed.load())}}));
}

// A kept session whose server process ended while it waited (a database restart) is replaced
// by the first statement on it, instead of failing that statement; in a transaction too.
TEST_F(OdbcPool, ADeadKeptSessionIsReplacedByItsFirstStatement) {
  auto admin = db_.Connect();  // opened first, so the session below is another one
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "autocommit");
    std::string victim;
    {
      auto c = db_.Connect();
      victim = Backend(c);
    }
    ASSERT_FALSE(victim.empty());
    ASSERT_NE(Backend(admin), victim);
    Terminate(admin, victim);
    auto c = db_.Connect();
    odbc::Error err;
    if (inTransaction) {
      ASSERT_TRUE(c.BeginTrans(err)) << err.StandardText();
    }
    ASSERT_TRUE(c.Execute("INSERT INTO item (id) VALUES (?)", {inTransaction ? 2 : 1}, err))
        << err.StandardText();
    std::string now = Backend(c);
    EXPECT_FALSE(now.empty());
    EXPECT_NE(now, victim);
    EXPECT_EQ(c.InTransaction(), inTransaction);
    if (inTransaction) {
      // Still one transaction: the other session does not see the row until the commit.
      EXPECT_EQ(Rows(admin, "SELECT COUNT(*) FROM item WHERE id = 2"), (Table{{"0"}}));
      ASSERT_TRUE(c.CommitTrans(err)) << err.StandardText();
    }
    EXPECT_EQ(Rows(admin, "SELECT COUNT(*) FROM item WHERE id = ?", {inTransaction ? 2 : 1}),
              (Table{{"1"}}));
  }
}

// Prepared statements stay with a kept session, and a session that died meanwhile prepares
// them again.
TEST_F(OdbcPool, PreparedStatementsFollowTheirSession) {
  auto admin = db_.Connect();
  Exec(admin, "INSERT INTO item (id, name) VALUES (1, 'one'), (2, 'two')");
  const std::string sql = "SELECT name FROM item WHERE id = ?";
  std::string backend;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto c = db_.Connect();
    const std::string now = Backend(c);
    if (round == 1) {
      EXPECT_EQ(now, backend);  // the kept session
    } else if (round == 2) {
      EXPECT_NE(now, backend);  // its replacement
    }
    backend = now;
    odbc::Error err;
    odbc::Recordset rs;
    ASSERT_TRUE(c.QueryPrepared(sql, {1 + round % 2}, rs, err)) << err.StandardText();
    EXPECT_EQ(rs.Get(0), round % 2 ? "two" : "one");
    rs.Close();
    if (round == 1) {
      ASSERT_TRUE(c.Close(err)) << err.StandardText();
      Terminate(admin, backend);
    }
  }
}

// A session that dies after a statement has worked on it is not reconnected behind the caller's
// back (what ran before may be lost), and it is not kept for the next open.
TEST_F(OdbcPool, ASessionLostInUseFailsAndIsNotKept) {
  auto admin = db_.Connect();
  auto c = db_.Connect();
  std::string victim = Backend(c);
  Terminate(admin, victim);
  odbc::Error err;
  EXPECT_FALSE(c.Execute("INSERT INTO item (id) VALUES (1)", {}, err));
  // The session is gone: what its reset reports on the way out is not the point here.
  static_cast<void>(c.Close(err));
  auto next = db_.Connect();
  EXPECT_NE(Backend(next), victim);
  EXPECT_EQ(Rows(next, "SELECT COUNT(*) FROM item"), (Table{{"0"}}));
}

// At most kKept sessions wait, however many were open at once.
TEST_F(OdbcPool, TheKeptSessionsAreBounded) {
  {
    std::vector<odbc::Connection> open;
    for (int i = 0; i < kKept + 3; ++i) open.push_back(db_.Connect());
  }
  EXPECT_EQ(odbc::KeptConnections(), kKept);
  auto admin = db_.Connect();  // one of the kept sessions
  // The server lists a closed session until its process has ended: wait for that.
  Table sessions;
  testsupport::WaitUntil([&] {
    sessions = Rows(admin, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                           "current_database()");
    return sessions == Table{{std::to_string(kKept)}};
  });
  EXPECT_EQ(sessions, (Table{{std::to_string(kKept)}}));
  odbc::KeepConnections(0);
  EXPECT_EQ(odbc::KeptConnections(), 0);
}

// Without kept connections (batch programs, tools) a reopened DSN sees the SQLite file as it
// is now, not a handle on the file it had before.
TEST(OdbcPoolSqlite, AReplacedFileIsWhatTheNextOpenSees) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::SQLite, db, errText, false)) << errText;
  {
    auto c = db.Connect();
    Exec(c, "CREATE TABLE old_file (id INTEGER)");
  }
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(db.sqlitePath + suffix, ec);
  }
  auto c = db.Connect();
  odbc::Recordset rs;
  odbc::Error err;
  EXPECT_FALSE(c.Query("SELECT COUNT(*) FROM old_file", {}, rs, err));
}

TEST(OdbcError, StandardTextLayout) {
  odbc::Error e;
  e.native = -2147217900;
  e.sqlstate = "42000";
  e.message = "構文エラー";
  EXPECT_EQ(e.Number(), "-2147217900");
  EXPECT_EQ(e.Description(), "[42000] 構文エラー");
  EXPECT_EQ(e.StandardText(), "エラー番号 -2147217900 [42000] 構文エラー");
  e.sqlstate.clear();
  EXPECT_EQ(e.StandardText(), "エラー番号 -2147217900 構文エラー");
}

}  // namespace

// ORG_DB_CONNECT_TIMEOUT's one reading: whole seconds 0 to 86400, the default when unset;
// nothing else is taken (the scripts read it the same way).
TEST(OdbcLoginLimit, OnlyWholeSecondsInRangeAreTaken) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"", 20},         {"0", 0},          {"5", 5},           {"86400", 86400},
      {"007", 7},       {"86401", {}},     {"100000", {}},     {"abc", {}},
      {"20s", {}},      {"1.5", {}},       {" 5", {}},         {"5 ", {}},
      {"-1", {}},       {"+5", {}},        {"99999999999", {}}};
  for (const auto& [value, taken] : cases) {
    EXPECT_EQ(odbc::ParseLoginTimeout(value), taken) << "\"" << value << "\"";
  }
}

// A statement on a session whose server stops answering (its backend stopped: a server that
// hangs; to the client the same as a host gone from the network) ends at the statement limit
// as a lost connection instead of waiting for ever, and says so. The session is a kept one not
// yet used: a statement cut off may have reached the server, so it is not repeated on a new
// session (which would answer here: only this session's backend is stopped).
// A PostgreSQL login names its client encoding, UTF-8 like every text of the system, so the
// driver does not derive it from the process's locale (which it would set, inside the connect,
// with a call that is not safe beside another login): the session talks UTF-8, Japanese text
// and parameters come back as sent, the process's locale is the one it had, and a user name or
// password with the connection string's own characters logs in. A data source with connection
// settings of its own keeps them.
TEST(OdbcPostgres, LoginsNameTheirEncodingAndLeaveTheLocaleAlone) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, db, errText, false)) << errText;
  // The "C" of a program that sets no locale (the test's connections above have run by now:
  // set it again). The environment's locale decides what the driver would set, and the
  // encoding it would pick: with a UTF-8 one the locale changes, with "C" the encoding does.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  const std::string localeBefore = std::setlocale(LC_CTYPE, nullptr);
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // 日本語
  {
    auto c = db.Connect();
    EXPECT_EQ(Rows(c, "SHOW client_encoding"), (Table{{"UTF8"}}));
    EXPECT_EQ(Rows(c, "SELECT CAST(? AS VARCHAR(20)), LENGTH(CAST(? AS VARCHAR(20)))",
                   {japanese, japanese}),
              (Table{{japanese, "3"}}));
  }
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), localeBefore);

  const std::string odd = "odd;user={x}" + std::to_string(::getpid()),
                    oddPassword = "a;b}c{d=e f}";
  {
    auto admin = db.Connect();
    Exec(admin, "DROP ROLE IF EXISTS \"" + odd + "\"");
    Exec(admin, "CREATE ROLE \"" + odd + "\" LOGIN PASSWORD '" + oddPassword + "'");
  }
  const std::string plain = "plain" + std::to_string(::getpid());
  {
    auto admin = db.Connect();
    Exec(admin, "DROP ROLE IF EXISTS " + plain);
    Exec(admin, "CREATE ROLE " + plain + " LOGIN PASSWORD '" + oddPassword + "'");
  }
  odbc::Connection c;
  odbc::Error err;
  for (const std::string& user : {plain, odd}) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(c.Open(db.dsn, user, oddPassword, err)) << err.StandardText();
    EXPECT_EQ(Rows(c, "SELECT current_user"), (Table{{user}}));
    ASSERT_TRUE(c.Close(err)) << err.StandardText();
    EXPECT_FALSE(c.Open(db.dsn, user, oddPassword + "x", err));
    EXPECT_NE(err.message.find("password authentication failed"), std::string::npos)
        << err.StandardText();
  }

  // The same data source, with settings of its own.
  std::string ini;
  {
    std::ifstream in(db.odbcIni);
    ini.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t at = ini.find("[" + db.dsn + "]\n");
  ASSERT_NE(at, std::string::npos) << ini;
  const size_t end = ini.find("\n[", at + 1);
  const std::string own = db.dsn + "_own";
  std::ofstream(db.odbcIni, std::ios::app)
      << "\n[" << own << "]\n"
      << ini.substr(ini.find('\n', at) + 1,
                    (end == std::string::npos ? ini.size() : end + 1) - ini.find('\n', at) - 1)
      << "ConnSettings=SET application_name TO 'own_settings'\n";
  ASSERT_TRUE(c.Open(own, db.user, db.password, err)) << err.StandardText();
  EXPECT_EQ(Rows(c, "SHOW application_name"), (Table{{"own_settings"}}));
  ASSERT_TRUE(c.Close(err)) << err.StandardText();
  auto admin = db.Connect();
  Exec(admin, "DROP ROLE \"" + odd + "\"");
  Exec(admin, "DROP ROLE " + plain);
}

TEST(OdbcPostgres, AStatementOnAServerThatStopsAnsweringEndsAtTheLimit) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, db, errText, false)) << errText;
  odbc::LimitStatements(1);
  odbc::KeepConnections(1);
  struct Restored {
    ~Restored() {
      odbc::LimitStatements(0);
      odbc::KeepConnections(0);
    }
  } restored;
  odbc::Error err;
  pid_t backend = 0;
  {
    odbc::Connection first = db.Connect();
    odbc::Recordset rs;
    ASSERT_TRUE(first.Query("SELECT pg_backend_pid()", {}, rs, err)) << err.StandardText();
    backend = std::atoi(rs.Get(0).c_str());
  }  // kept
  ASSERT_GT(backend, 0);
  odbc::Connection conn = db.Connect();
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{backend};
  EXPECT_FALSE(conn.Execute("SELECT 1", {}, err)) << "repeated on another session";
  EXPECT_EQ(err.message.rfind("the database server did not answer within 1 s", 0), 0u)
      << err.StandardText();
  // The next statement, which cannot have reached the server, finds the session lost and runs
  // on a new one, as for any kept session found dead.
  EXPECT_TRUE(conn.Execute("SELECT 1", {}, err)) << err.StandardText();
}

// A read on a kept session that stalled while it waited (its server process hangs) is given
// up at half of what is left of the connection's deadline, well before the statement limit,
// and runs again on a new session. Inside a transaction it is not: the transaction's work is on
// the stalled session, so the read fails at the deadline.
TEST(OdbcPostgres, AReadOnAStalledKeptSessionRunsAgainWithinTheDeadline) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, db, errText, false)) << errText;
  odbc::LimitStatements(30);
  odbc::KeepConnections(2);
  struct Restored {
    ~Restored() {
      odbc::LimitStatements(0);
      odbc::KeepConnections(0);
    }
  } restored;
  std::vector<pid_t> backends;
  {
    odbc::Connection first = db.Connect();
    odbc::Connection second = db.Connect();
    for (odbc::Connection* c : {&first, &second}) {
      backends.push_back(std::atoi(Rows(*c, "SELECT pg_backend_pid()")[0][0].c_str()));
    }
  }  // both kept
  ASSERT_EQ(odbc::KeptConnections(), 2);
  struct Resumed {
    std::vector<pid_t> pids;
    ~Resumed() {
      for (const pid_t pid : pids) ::kill(pid, SIGCONT);
    }
  } resumed{backends};
  for (const pid_t pid : backends) ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  odbc::Error err;
  odbc::Connection reader = db.Connect();
  reader.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(4));
  odbc::Recordset rs;
  ASSERT_TRUE(reader.QueryReadOnly("SELECT pg_backend_pid()", {}, rs, err)) << err.StandardText();
  EXPECT_EQ(std::count(backends.begin(), backends.end(), std::atoi(rs.Get(0).c_str())), 0);

  odbc::Connection inTransaction = db.Connect();
  inTransaction.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(inTransaction.BeginTrans(err)) << err.StandardText();
  EXPECT_FALSE(inTransaction.QueryReadOnly("SELECT 1", {}, rs, err)) << "repeated";
  EXPECT_EQ(err.message.rfind("the database server did not answer within", 0), 0u)
      << err.StandardText();
}

// Behind a relay (a forwarder, a NAT, a pooler) the server sees the relay's ports, not the
// program's: the session's connection is still found from this side, so a statement on a link
// that stalls ends at the limit. Sessions opened at once through the relay are told apart: only
// the stalled links' statements are cut off, and every other session (and the relay's own
// connections, in this process too) goes on. The rollback of a session closed in a transaction
// is such a statement too.
TEST(OdbcPostgres, AStatementBehindARelayThatStallsEndsAtTheLimit) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, db, errText, false)) << errText;
  testsupport::TcpRelay relay;
  ASSERT_TRUE(relay.Start(testsupport::PgTestPort()));
  std::string dsn;
  ASSERT_TRUE(testsupport::AddPgDsnOnPort(db, relay.port(), dsn, errText)) << errText;
  odbc::LimitStatements(1);
  struct Restored {
    testsupport::TcpRelay& relay;
    ~Restored() {
      relay.Resume();  // a statement that was not cut off ends, and the test with it
      odbc::LimitStatements(0);
    }
  } restored{relay};

  constexpr int kSessions = 6;
  std::vector<odbc::Connection> conns(kSessions);
  {
    std::vector<std::thread> logins;
    std::vector<odbc::Error> errs(kSessions);
    for (int i = 0; i < kSessions; ++i) {
      logins.emplace_back([&, i] {
        if (!conns[i].Open(dsn, db.user, db.password, errs[i])) conns[i] = odbc::Connection();
      });
    }
    for (auto& t : logins) t.join();
    for (int i = 0; i < kSessions; ++i) {
      ASSERT_TRUE(conns[i].IsOpen()) << i << ": " << errs[i].StandardText();
    }
  }
  // The first is closed in a transaction that did something (its rollback goes to the server).
  {
    odbc::Error err;
    ASSERT_TRUE(conns[0].BeginTrans(err)) << err.StandardText();
    ASSERT_TRUE(conns[0].Execute("SELECT 1", {}, err)) << err.StandardText();
  }
  // Every other session's link stalls.
  for (int i = 0; i < kSessions; i += 2) {
    const Table port = Rows(conns[i], "SELECT inet_client_port()");
    ASSERT_EQ(port.size(), 1u);
    const int link = relay.LinkFrom(std::atoi(port[0][0].c_str()));
    ASSERT_GE(link, 0) << "the server's client port is the relay's";
    relay.Stall(link);
  }
  std::vector<std::future<std::pair<bool, std::string>>> runs;
  for (int i = 0; i < kSessions; ++i) {
    runs.push_back(std::async(std::launch::async, [&conns, i] {
      odbc::Error err;
      const bool ok = i == 0 ? conns[i].Close(err) : conns[i].Execute("SELECT 1", {}, err);
      return std::make_pair(ok, err.message);
    }));
  }
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(i);
    if (runs[i].wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      ADD_FAILURE() << "a statement on a stalled link did not end";
      relay.Resume();
    }
    const auto [ok, message] = runs[i].get();
    if (i % 2 == 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(message.rfind("the database server did not answer within 1 s", 0), 0u) << message;
    } else {
      EXPECT_TRUE(ok) << message;
    }
  }
  // The sessions whose links pass are untouched, and so is the relay.
  for (int i = 1; i < kSessions; i += 2) {
    EXPECT_EQ(Rows(conns[i], "SELECT 2"), (Table{{"2"}})) << i;
  }
  odbc::Connection later;
  odbc::Error err;
  ASSERT_TRUE(later.Open(dsn, db.user, db.password, err)) << err.StandardText();
  EXPECT_EQ(Rows(later, "SELECT 3"), (Table{{"3"}}));
}

// A commit whose answer comes after the statement limit may still have been stored (the server
// commits, then goes on with what it does before it answers: here a deferred trigger, in real
// life a standby or a slow disk). It is not a plain failure: the connection says the outcome is
// unknown and the words say to read it back. A commit the server refused is a plain failure.
TEST(OdbcPostgres, ACommitWhoseAnswerIsLostIsOfUnknownOutcome) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, db, errText, false)) << errText;
  odbc::Error err;
  {
    odbc::Connection setup = db.Connect();
    for (const char* sql :
         {"CREATE TABLE t_slow_commit (id INTEGER)",
          "CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
          "'BEGIN PERFORM pg_sleep(3); RETURN NULL; END'",
          "CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON t_slow_commit DEFERRABLE INITIALLY "
          "DEFERRED FOR EACH ROW EXECUTE FUNCTION slow_commit()",
          "CREATE TABLE t_refused_commit (id INTEGER UNIQUE DEFERRABLE INITIALLY DEFERRED)"}) {
      ASSERT_TRUE(setup.Execute(sql, {}, err)) << sql << ": " << err.StandardText();
    }
  }
  odbc::LimitStatements(1);
  struct Restored {
    ~Restored() { odbc::LimitStatements(0); }
  } restored;

  odbc::Connection refused = db.Connect();
  ASSERT_TRUE(refused.BeginTrans(err)) << err.StandardText();
  ASSERT_TRUE(refused.Execute("INSERT INTO t_refused_commit VALUES (1), (1)", {}, err))
      << err.StandardText();
  EXPECT_FALSE(refused.CommitTrans(err));
  EXPECT_FALSE(refused.CommitOutcomeUnknown()) << err.StandardText();
  EXPECT_EQ(err.message.find(odbc::kCommitUnknownText), std::string::npos) << err.StandardText();

  odbc::Connection conn = db.Connect();
  ASSERT_TRUE(conn.BeginTrans(err)) << err.StandardText();
  ASSERT_TRUE(conn.Execute("INSERT INTO t_slow_commit VALUES (7)", {}, err)) << err.StandardText();
  EXPECT_FALSE(conn.CommitTrans(err)) << "the answer came after the limit";
  EXPECT_TRUE(conn.CommitOutcomeUnknown()) << err.StandardText();
  EXPECT_NE(err.message.find(odbc::kCommitUnknownText), std::string::npos) << err.StandardText();
  // And so it was: the server stored the row after the client stopped listening.
  odbc::LimitStatements(0);
  odbc::Connection reader = db.Connect();
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    odbc::Recordset rs;
    odbc::Error e;
    return reader.Query("SELECT COUNT(*) FROM t_slow_commit", {}, rs, e) && rs.Get(0) == "1";
  }, std::chrono::seconds(60), std::chrono::milliseconds(100)));
}

// A link that goes silent once the server took the login (a relay or a NAT that drops the flow
// after it): the login is given up at its limit, and its connection is shut down, so that its
// thread ends. However many logins are given up so, a login gets through within its limit once
// the link is healthy again, and the sessions open beside them keep their connections.
TEST(OdbcPostgres, LoginsGivenUpOnALinkSilentAfterTheLoginLockNobodyOut) {
  ::setenv("ORG_DB_CONNECT_TIMEOUT", "2", 1);
  if (odbc::LoginTimeoutSeconds() != 2) {
    GTEST_SKIP() << "the login limit was read before this test (ctest runs it alone)";
  }
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, db, errText, false)) << errText;
  testsupport::TcpRelay relay;
  ASSERT_TRUE(relay.Start(testsupport::PgTestPort()));
  std::string dsn;
  ASSERT_TRUE(testsupport::AddPgDsnOnPort(db, relay.port(), dsn, errText)) << errText;
  struct Restored {
    testsupport::TcpRelay& relay;
    ~Restored() {
      relay.StallAfterLogin(false);
      relay.Resume();  // without the cut, the logins still waiting end
      odbc::LimitStatements(0);
    }
  } restored{relay};

  {
    odbc::LimitStatements(30);  // as the service runs
    odbc::Connection session;
    odbc::Error err;
    ASSERT_TRUE(session.Open(dsn, db.user, db.password, err)) << err.StandardText();
    const Table backend = Rows(session, "SELECT pg_backend_pid()");

    relay.StallAfterLogin(true);
    constexpr int kAtOnce = 4;  // as many as may run at once
    for (int wave = 0; wave < 2; ++wave) {
      SCOPED_TRACE(wave);
      const int linksBefore = relay.Links();
      std::vector<std::future<std::string>> logins;
      for (int i = 0; i < kAtOnce; ++i) {
        logins.push_back(std::async(std::launch::async, [&] {
          odbc::Connection c;
          odbc::Error e;
          return c.Open(dsn, db.user, db.password, e) ? std::string("open") : e.message;
        }));
      }
      for (auto& l : logins) {
        const std::string message = l.get();
        EXPECT_NE(message.find("did not end within 2 s"), std::string::npos) << message;
      }
      // Each login of the second wave found a place, too: those given up before had ended.
      EXPECT_EQ(relay.Links() - linksBefore, kAtOnce);
    }

    relay.StallAfterLogin(false);
    const auto start = std::chrono::steady_clock::now();
    odbc::Connection later;
    ASSERT_TRUE(later.Open(dsn, db.user, db.password, err)) << err.StandardText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(Rows(later, "SELECT 3"), (Table{{"3"}}));
    EXPECT_EQ(Rows(session, "SELECT pg_backend_pid()"), backend) << "the session was not cut";
  }
}

// A server that runs and refuses the login is told apart from one that is stopped: the
// error says so in its own words, for the service's reply and the scripts' lines.
TEST(OdbcPostgres, ALoginTheServerRefusesIsNamedAsRefused) {
  testsupport::TestDb db;
  std::string errText;
  ASSERT_TRUE(testsupport::CreateTestDb(DbKind::Postgres, db, errText, false)) << errText;
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {db.user, db.password + "-not"}, {"no_such_role_here", db.password}};
  for (const auto& [user, password] : refusals) {
    odbc::Connection conn;
    odbc::Error err;
    ASSERT_FALSE(conn.Open(db.dsn, user, password, err)) << user;
    EXPECT_TRUE(odbc::IsLoginRefused(err)) << user << ": " << err.StandardText();
    EXPECT_TRUE(odbc::SaysLoginRefused(err.StandardText())) << err.StandardText();
  }
  odbc::Connection good;
  odbc::Error err;
  EXPECT_TRUE(good.Open(db.dsn, db.user, db.password, err)) << err.StandardText();
}
