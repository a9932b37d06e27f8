/*
 * Wraps SQLite for the store. Conn owns one connection and a cache of persistent prepared
 * statements keyed by SQL text. Its Each method binds the Args, steps the rows and resets the
 * statement on every exit; Exists, Int and Text are thin readers built on Each. Store::Open opens
 * the writer first, so migrations run before any reader exists, then a dedicated quick reader and
 * a pool of read-only connections that Lease hands out under a mutex and condition variable.
 */
#include "server/db.h"

#include <sqlite3.h>

#include "server/schema.h"

namespace kelpa::server {

int64_t Row::Int(int col) const { return sqlite3_column_int64(s_, col); }

// Text and Blob copy the column before the next step can invalidate SQLite's pointer; a NULL
// column comes back as an empty string, so callers use IsNull to tell the two apart.
std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string Row::Blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

bool Row::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool read_only) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking; Store instead keeps each connection to one
  // thread at a time, through write_mu_, quick_mu_ or a Lease.
  int flags = SQLITE_OPEN_NOMUTEX | (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 may return a handle even on failure; that handle carries the better message
    // and still has to be closed.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Status(Code::kInternal, "open database " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 10 seconds on a locked database before SQLITE_BUSY, which Error maps to
  // kUnavailable.
  sqlite3_busy_timeout(db, 10000);
  std::unique_ptr<Conn> c(new Conn(db));
  // FULL: a commit is on disk before the caller is answered.
  const char* pragmas = read_only ? "PRAGMA foreign_keys=ON;"
                                  : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";
  if (Status s = c->Script(pragmas); !s.ok()) return s;
  // Setting journal_mode can leave another mode in place without an error, so the writer reads it
  // back; readers skip this because the writer has already switched the file to WAL.
  if (!read_only) {
    auto mode = c->Text("PRAGMA journal_mode");
    if (!mode.ok()) return mode.status();
    if (!mode->has_value() || **mode != "wal") return Status(Code::kInternal, "database does not support WAL mode");
  }
  return c;
}

Conn::~Conn() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

// Extended result codes are on, so unique and primary-key violations are matched exactly and
// become kAlreadyExists, while the low byte gives the primary code. Example: SQLITE_BUSY_SNAPSHOT
// has primary SQLITE_BUSY and maps to kUnavailable.
Status Conn::Error(int rc, std::string_view what) const {
  std::string msg = "store: " + std::string(what) + ": " + sqlite3_errmsg(db_);
  int primary = rc & 0xff;
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) return Status(Code::kAlreadyExists, msg);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Status(Code::kUnavailable, msg);
  return Status(Code::kInternal, msg);
}

// Identical SQL text reuses one prepared statement per connection. An fn callback must therefore
// not run the same SQL on the same connection, or the inner call would rebind and reset the
// statement the outer loop is stepping.
Result<sqlite3_stmt*> Conn::Prepare(const char* sql) {
  auto it = cache_.find(std::string_view(sql));
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return Error(rc, "prepare");
  cache_.emplace(sql, st);
  return st;
}

Status Conn::Each(const char* sql, std::initializer_list<Arg> args, const RowFn& fn) {
  auto prepared = Prepare(sql);
  if (!prepared.ok()) return prepared.status();
  sqlite3_stmt* st = *prepared;
  // The guard resets and unbinds on every return path, so the cached statement is ready for its
  // next use whatever happened.
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } reset{st};
  // Parameters bind by position starting at 1, so numbered placeholders such as ?1 and ?2 take the
  // first and second Arg.
  int i = 1;
  for (const Arg& a : args) {
    int rc = SQLITE_OK;
    switch (a.kind) {
      case Arg::kNull: rc = sqlite3_bind_null(st, i); break;
      case Arg::kInt: rc = sqlite3_bind_int64(st, i, a.i); break;
      // SQLITE_TRANSIENT makes SQLite copy the bytes, since the view's storage need not outlive
      // the call.
      case Arg::kText: rc = sqlite3_bind_text64(st, i, a.s.data(), a.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8); break;
      case Arg::kBlob:
        // A zero-length blob from an empty view must still be a blob, not NULL.
        rc = a.s.empty() ? sqlite3_bind_zeroblob(st, i, 0)
                         : sqlite3_bind_blob64(st, i, a.s.data(), a.s.size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return Error(rc, "bind");
    i++;
  }
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return Status::Ok();
    if (rc != SQLITE_ROW) return Error(rc, "step");
    // A null fn just runs the statement to completion, which is all Exec needs.
    if (fn) {
      Status s = fn(Row(st));
      if (!s.ok()) return s;
    }
  }
}

Status Conn::Exec(const char* sql, std::initializer_list<Arg> args) { return Each(sql, args, nullptr); }

Result<bool> Conn::Exists(const char* sql, std::initializer_list<Arg> args) {
  bool found = false;
  Status s = Each(sql, args, [&](const Row&) {
    found = true;
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return found;
}

Result<std::optional<int64_t>> Conn::Int(const char* sql, std::initializer_list<Arg> args) {
  std::optional<int64_t> v;
  Status s = Each(sql, args, [&](const Row& r) {
    // Keeps the first non-NULL value in column 0, so a NULL first row lets a later row supply it;
    // every row is still stepped.
    if (!v && !r.IsNull(0)) v = r.Int(0);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return v;
}

Result<std::optional<std::string>> Conn::Text(const char* sql, std::initializer_list<Arg> args) {
  std::optional<std::string> v;
  Status s = Each(sql, args, [&](const Row& r) {
    if (!v && !r.IsNull(0)) v = r.Text(0);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return v;
}

Status Conn::Script(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Status(Code::kInternal, "store: " + msg);
  }
  return Status::Ok();
}

// Both describe the connection's most recent statement, so read them on the writer inside the same
// Write, right after that statement.
int64_t Conn::LastRowId() const { return sqlite3_last_insert_rowid(db_); }
int Conn::Changes() const { return sqlite3_changes(db_); }

// On any failure the partly built Store is destroyed, closing whatever connections it already
// opened.
Result<std::unique_ptr<Store>> Store::Open(const std::string& path, int readers) {
  std::unique_ptr<Store> st(new Store);
  auto w = Conn::Open(path, false);
  if (!w.ok()) return w.status();
  st->writer_ = std::move(w).value();
  if (Status s = Migrate(*st->writer_); !s.ok()) return s;
  auto q = Conn::Open(path, true);
  if (!q.ok()) return q.status();
  st->quick_ = std::move(q).value();
  for (int i = 0; i < readers; i++) {
    auto r = Conn::Open(path, true);
    if (!r.ok()) return r.status();
    st->idle_.push_back(r->get());
    st->readers_.push_back(std::move(r).value());
  }
  return st;
}

// Blocks until a pooled reader is idle; readers must be at least 1, or Read never returns.
Store::Lease::Lease(Store* s) : st(s) {
  std::unique_lock<std::mutex> l(st->read_mu_);
  st->read_cv_.wait(l, [&] { return !st->idle_.empty(); });
  conn = st->idle_.back();
  st->idle_.pop_back();
}

// Puts the connection back and wakes one waiting lease; notifying after the unlock spares the
// woken thread from blocking at once on the mutex.
Store::Lease::~Lease() {
  {
    std::lock_guard<std::mutex> l(st->read_mu_);
    st->idle_.push_back(conn);
  }
  st->read_cv_.notify_one();
}

}  // namespace kelpa::server
