#include "core/library/sqlite_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <type_traits>

#include "support/temp_dir.h"

namespace qvlf::sqlite {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qvlf::testing::TempDir;

// SQL is only ever a constant: text made at run time has no way in.
static_assert(!std::is_constructible_v<Sql, std::string>);
static_assert(!std::is_constructible_v<Sql, std::string_view>);

constexpr Sql MAKE_TABLE = "PRAGMA journal_mode = WAL; CREATE TABLE t (n INTEGER, s TEXT)";
constexpr Sql INSERT = "INSERT INTO t (n, s) VALUES (?1, ?2)";
constexpr Sql COUNT = "SELECT COUNT(*) FROM t";
constexpr Sql ALL = "SELECT n, s FROM t ORDER BY n";

std::int64_t count(Connection& conn) {
  Statement q(conn, COUNT);
  return q.step() ? q.integer(0) : -1;
}

class SqliteConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { Connection(file, Access::read_write, [](Connection& c) { c.exec(MAKE_TABLE); }); }

  TempDir dir{"qvlf-sqlite"};
  fs::path file = dir / "library.sqlite3";
};

TEST_F(SqliteConnectionTest, BoundTextIsAValueWhateverItHolds) {
  Connection conn(file, Access::read_write);
  const std::string tricky[] = {"x'); DROP TABLE t; --", std::string("before\0after", 12), "", "naïve 会議"};
  {
    Statement insert(conn, INSERT);
    std::int64_t n = 0;
    for (const std::string& text : tricky) insert.bind(1, n++).bind(2, text).run();  // one statement, rebound
  }
  Statement q(conn, ALL);
  for (const std::string& text : tricky) {
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(1), text);  // embedded NUL and all
  }
  EXPECT_FALSE(q.step());
}

TEST_F(SqliteConnectionTest, NullReadsAsZeroAndEmpty) {
  Connection conn(file, Access::read_write);
  conn.exec("INSERT INTO t (n, s) VALUES (NULL, NULL)");
  Statement q(conn, ALL);
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.integer(0), 0);
  EXPECT_EQ(q.real(0), 0.0);
  EXPECT_EQ(q.text(1), "");
}

TEST_F(SqliteConnectionTest, LeavingAStatementClearsItsParameters) {
  Connection conn(file, Access::read_write);
  constexpr Sql ECHO = "SELECT ?1";
  {
    Statement q(conn, ECHO);
    ASSERT_TRUE(q.bind(1, std::string_view("held")).step());
    EXPECT_EQ(q.text(0), "held");
  }
  Statement again(conn, ECHO);  // the same prepared statement, nothing bound this time
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.text(0), "");
}

// A statement left with rows unread must not keep its read transaction: the connection would go on seeing the
// library as it was and hold back the writer's checkpoints.
TEST_F(SqliteConnectionTest, LeavingAStatementEndsItsRead) {
  Connection writer(file, Access::read_write);
  Statement insert(writer, INSERT);
  insert.bind(1, std::int64_t{1}).bind(2, std::string_view("a")).run();
  insert.bind(1, std::int64_t{2}).bind(2, std::string_view("b")).run();

  Connection reader(file, Access::read_only);
  {
    Statement q(reader, ALL);
    ASSERT_TRUE(q.step());  // one row read, one left
  }
  insert.bind(1, std::int64_t{3}).bind(2, std::string_view("c")).run();
  EXPECT_EQ(count(reader), 3);
}

TEST_F(SqliteConnectionTest, AnUncommittedTransactionIsRolledBack) {
  Connection conn(file, Access::read_write);
  {
    Transaction tx(conn);
    Statement(conn, INSERT).bind(1, std::int64_t{1}).bind(2, std::string_view("dropped")).run();
  }
  EXPECT_EQ(count(conn), 0);
  {
    Transaction tx(conn);
    Statement(conn, INSERT).bind(1, std::int64_t{2}).bind(2, std::string_view("kept")).run();
    tx.commit();
  }
  EXPECT_EQ(count(conn), 1);
  EXPECT_EQ(conn.last_insert_rowid(), 1);  // the rolled-back row's id was free again
}

TEST_F(SqliteConnectionTest, ErrorsAreTyped) {
  testing::write_file(dir / "notes.sqlite3", "These are my meeting notes, not a database.\n");
  const fs::path missing = dir / "missing.sqlite3";
  struct Case {
    const char* name;
    std::function<void()> run;
    int code;             // the primary result code a StoreError carries; 0: a FormatError naming the file
    std::string message;  // what what() starts with (a StoreError) or holds (a FormatError)
  };
  const Case cases[] = {
      {"not a database, read-only",
       [&] {
         Connection conn(dir / "notes.sqlite3", Access::read_only);
         count(conn);  // the engine reads the file at the first statement
       },
       0, (dir / "notes.sqlite3").string()},
      {"not a database, read-write",
       [&] {
         Connection conn(dir / "notes.sqlite3", Access::read_write);
         count(conn);
       },
       0, (dir / "notes.sqlite3").string()},
      {"read-only and missing", [&] { Connection(missing, Access::read_only); }, SQLITE_CANTOPEN,
       "Cannot open the meeting library " + missing.string() + ": "},
      {"a failing setup is an opening failure",
       [&] { Connection(file, Access::read_write, [](Connection& c) { c.exec("SELECT * FROM absent"); }); },
       SQLITE_ERROR, "Cannot open the meeting library " + file.string() + ": no such table: absent"},
      {"a write through a read-only connection",
       [&] {
         Connection conn(file, Access::read_only);
         Statement(conn, INSERT).bind(1, std::int64_t{1}).run();
       },
       SQLITE_READONLY, "attempt to write a readonly database"},
      {"a parameter the statement lacks",
       [&] {
         Connection conn(file, Access::read_write);
         Statement(conn, COUNT).bind(1, std::int64_t{1});
       },
       SQLITE_RANGE, "column index out of range"},
      {"after close",
       [&] {
         Connection conn(file, Access::read_write);
         conn.close();
         conn.close();  // twice is harmless
         Statement q(conn, COUNT);
       },
       SQLITE_MISUSE, "The meeting library is closed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.code() & 0xff, c.code);
      EXPECT_THAT(e.what(), StartsWith(c.message));
    } catch (const FormatError& e) {
      EXPECT_EQ(c.code, 0);
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  EXPECT_FALSE(fs::exists(missing));  // a reader never creates the file
}

// A statement that would run for many seconds stops at the engine's next look at the token, and the connection then
// serves the next statement as before.
TEST_F(SqliteConnectionTest, StopOnInterruptsARunningStatement) {
  constexpr Sql ENDLESS =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) SELECT COUNT(*) FROM n";
  Connection conn(file, Access::read_only);
  std::stop_source stopped;
  stopped.request_stop();
  conn.stop_on(stopped.get_token());
  EXPECT_THROW(Statement(conn, ENDLESS).step(), Interrupted);

  std::stop_source fresh;
  conn.stop_on(fresh.get_token());
  EXPECT_EQ(count(conn), 0);
}

}  // namespace
}  // namespace qvlf::sqlite
