// A prepared statement run again and again keeps its markers bound between executions and
// only copies the new values in: every execution must still store exactly its own values,
// whatever the values before it were (longer, shorter, empty, NULL, past the VARCHAR size).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/odbc/odbc.h"
#include "tests/support/testdb.h"

namespace {

using testsupport::Exec;
using testsupport::Rows;
using Table = std::vector<std::vector<std::string>>;

class PreparedTest : public testsupport::DbTest {
 protected:
  bool WithSchema() const override { return false; }
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    conn_ = db_.Connect();
    ASSERT_TRUE(conn_.IsOpen());
    Exec(conn_, "CREATE TABLE item (id INTEGER PRIMARY KEY, name VARCHAR(200), note TEXT)");
  }
  odbc::Connection conn_;
};

TEST_P(PreparedTest, EachExecutionStoresItsOwnValues) {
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

INSTANTIATE_TEST_SUITE_P(Db, PreparedTest, testsupport::BothDatabases(),
                         testsupport::DbParamName);

}  // namespace
