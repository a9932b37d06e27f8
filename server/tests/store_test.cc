// The database schema upgrades in place and refuses newer versions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "server/db.h"
#include "server/schema.h"

namespace kelpa::server {
namespace {

// Each test gets its own fresh temporary directory, so every Store::Open here starts from a
// database file that does not exist yet; TearDown deletes it all.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelpa-store-test-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/kelpa.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir, path;
};

TEST_F(StoreTest, FreshDatabaseGetsTheSchemaAndKeepsDataWhenReopened) {
  {
    // This store goes out of scope when the block ends, so the second Open below has only the file
    // on disk to go by.
    auto st = Store::Open(path);
    ASSERT_TRUE(st.ok()) << st.status().message();
    Status s = (*st)->Write([](Conn& c) {
      return c.Exec("INSERT INTO counters (name, value) VALUES (?, ?)", {"x", int64_t{41}});
    });
    ASSERT_TRUE(s.ok()) << s.message();
    // A failed write leaves nothing behind.
    s = (*st)->Write([](Conn& c) -> Status {
      (void)c.Exec("UPDATE counters SET value = 0 WHERE name = 'x'");
      // A non-ok status from the callback must undo the UPDATE, which is why the value read back
      // below is still 41, not 0.
      return Status(Code::kAborted, "changed my mind");
    });
    EXPECT_EQ(s.code(), Code::kAborted);
  }
  auto st = Store::Open(path);
  ASSERT_TRUE(st.ok());
  auto v = (*st)->Read([](Conn& c) { return c.Int("SELECT value FROM counters WHERE name = ?", {"x"}); });
  ASSERT_TRUE(v.ok());
  // A missing row would give 0 here and fail the check.
  EXPECT_EQ(v->value_or(0), 41);
  auto ver = (*st)->Read([](Conn& c) { return c.Int("PRAGMA user_version"); });
  EXPECT_EQ(ver->value_or(0), SchemaVersion());
}

TEST_F(StoreTest, NewerSchemaIsRefused) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The user_version is set one above what this build knows, straight through sqlite3, before any
  // Store opens the file.
  std::string sql = "PRAGMA user_version = " + std::to_string(SchemaVersion() + 1);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto st = Store::Open(path);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.status().message().find("newer than this server"), std::string::npos);
}

}  // namespace
}  // namespace kelpa::server
