// SQLite access: one writer connection behind a mutex (every write is one
// IMMEDIATE transaction, so writes are serialised and message sequence
// numbers commit in order) and a few read-only connections for WAL readers.
// Statements are prepared once per connection and always bound, never built
// from outside text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelpa::server {

// One bound parameter.
struct Arg {
  enum Kind { kNull, kInt, kText, kBlob };
  Kind kind = kNull;
  int64_t i = 0;
  std::string_view s;

  Arg(std::nullptr_t) {}  // NOLINT
  Arg(int v) : kind(kInt), i(v) {}  // NOLINT
  Arg(int64_t v) : kind(kInt), i(v) {}  // NOLINT
  Arg(bool v) : kind(kInt), i(v ? 1 : 0) {}  // NOLINT
  Arg(const char* v) : kind(kText), s(v) {}  // NOLINT
  Arg(std::string_view v) : kind(kText), s(v) {}  // NOLINT
  Arg(const std::string& v) : kind(kText), s(v) {}  // NOLINT
  static Arg Blob(std::string_view v) {
    Arg a(v);
    a.kind = kBlob;
    return a;
  }
};

class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string Blob(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* s_;
};

using RowFn = std::function<Status(const Row&)>;

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool read_only);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement, calling fn for each row; an error from fn stops it.
  Status Each(const char* sql, std::initializer_list<Arg> args, const RowFn& fn);
  Status Exec(const char* sql, std::initializer_list<Arg> args = {});
  Result<bool> Exists(const char* sql, std::initializer_list<Arg> args = {});
  // The first column of the first row, if there is a row.
  Result<std::optional<int64_t>> Int(const char* sql, std::initializer_list<Arg> args = {});
  Result<std::optional<std::string>> Text(const char* sql, std::initializer_list<Arg> args = {});
  // Several statements without parameters (schema scripts).
  Status Script(const char* sql);
  int64_t LastRowId() const;
  int Changes() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> Prepare(const char* sql);
  Status Error(int rc, std::string_view what) const;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

class Store {
 public:
  // Opens (creating when missing) the database and brings its schema up to
  // date.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, int readers = 4);

  // fn(Conn&) returns Status or Result<T>. Write runs it in one IMMEDIATE
  // transaction and commits only on success.
  template <class F>
  auto Write(F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    std::lock_guard<std::mutex> l(write_mu_);
    if (Status s = writer_->Exec("BEGIN IMMEDIATE"); !s.ok()) return s;
    auto r = fn(*writer_);
    if (r.ok()) {
      if (Status c = writer_->Exec("COMMIT"); !c.ok()) {
        (void)writer_->Exec("ROLLBACK");
        return c;
      }
    } else {
      (void)writer_->Exec("ROLLBACK");
    }
    return r;
  }

  // A point lookup on a reader kept for it (session checks): it never
  // waits behind the other readers' queries, however long they take.
  template <class F>
  auto Quick(F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    std::lock_guard<std::mutex> l(quick_mu_);
    return fn(*quick_);
  }

  // fn(Conn&) sees one consistent snapshot.
  template <class F>
  auto Read(F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    Lease lease(this);
    if (Status s = lease.conn->Exec("BEGIN"); !s.ok()) return s;
    auto r = fn(*lease.conn);
    (void)lease.conn->Exec("COMMIT");
    return r;
  }

 private:
  struct Lease {
    explicit Lease(Store* st);
    ~Lease();
    Store* st;
    Conn* conn;
  };
  Store() = default;
  std::mutex write_mu_;
  std::unique_ptr<Conn> writer_;
  std::mutex quick_mu_;
  std::unique_ptr<Conn> quick_;
  std::mutex read_mu_;
  std::condition_variable read_cv_;
  std::vector<std::unique_ptr<Conn>> readers_;
  std::vector<Conn*> idle_;
};

}  // namespace kelpa::server
