// Runs SQL against a running server's database, as an operator would with
// the sqlite3 tool (the server writes in WAL mode and waits for the lock).
#pragma once

#include <sqlite3.h>

#include <string>

namespace kelpa::testing {

inline std::string RunSql(const std::string& data_dir, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open((data_dir + "/kelpa.db").c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open the database";
  }
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  std::string out;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) out = err ? err : "error";
  sqlite3_free(err);
  sqlite3_close(db);
  return out;  // "" on success
}

}  // namespace kelpa::testing
