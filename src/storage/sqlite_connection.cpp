// SQLite connection: opening with the fixed PRAGMAs, cached statements, typed rows.
#include "storage/sqlite_connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdint>

#include "storage/db_error.hpp"
#include "storage/sqlite_memory.hpp"

namespace quellor::storage {

// A statement lent for one execution: a cached statement is reset and unbound when the lease
// ends, a one-off statement is finalized.
class SqliteConnection::StmtLease {
 public:
  // The statement may be null, which is what SQLite gives for a text holding only blanks or
  // comments; callers test get() before using it.
  StmtLease(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  // The source is emptied so that only one of the two leases cleans up the statement.
  StmtLease(StmtLease&& other) noexcept : stmt_(other.stmt_), owned_(other.owned_) {
    other.stmt_ = nullptr;
  }
  StmtLease(const StmtLease&) = delete;
  StmtLease& operator=(const StmtLease&) = delete;
  StmtLease& operator=(StmtLease&&) = delete;
  ~StmtLease() {
    if (!stmt_) return;
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else {
      // The reset ends a run that was left early, for example by an exception or a chunk callback
      // that stopped, and so lets go of the read it held open. Its return code only repeats the
      // error of the last step, so it is not checked. The bindings are cleared because they point
      // into the caller's texts.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  bool owned_;
};

namespace {

// Accepts what may follow a single statement: white space and further semicolons. A second
// statement or a trailing comment makes it return false.
bool only_blank(const char* tail) {
  if (!tail) return true;
  for (; *tail; ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
  }
  return true;
}

bool is_dml(std::string_view sql) {
  const std::string kw = leading_keyword(sql);
  return kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE";
}

}  // namespace

std::vector<std::string> SqliteConnection::setup_pragmas(const SqliteOpenOptions& o) {
  // Widened before multiplying, since 2048 MB is already 2147483648 bytes, one more than a 32-bit
  // int can hold.
  const auto mib = [](int mb) { return static_cast<std::int64_t>(mb) * 1048576; };
  // open() picks out the two heap limits by their positions, 5 and 6 counted from zero, so adding
  // or moving an entry before them means changing the indexes there. A negative cache_size is a
  // size in KiB instead of pages: 64 MB becomes -65536.
  return {
      "PRAGMA journal_mode = WAL;",
      "PRAGMA synchronous = NORMAL;",
      fmt::format("PRAGMA cache_size = -{};", static_cast<std::int64_t>(o.sizing.cache_mb) * 1024),
      "PRAGMA temp_store = MEMORY;",
      fmt::format("PRAGMA mmap_size = {};", mib(o.sizing.mmap_mb)),
      fmt::format("PRAGMA soft_heap_limit = {};", mib(o.sizing.soft_heap_mb)),
      fmt::format("PRAGMA hard_heap_limit = {};", mib(o.sizing.hard_heap_mb)),
      fmt::format("PRAGMA wal_autocheckpoint = {};", kSqliteAutocheckpointPages),
      fmt::format("PRAGMA busy_timeout = {};", o.busy_timeout_ms),
      "PRAGMA foreign_keys = ON;",
  };
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const std::string& path,
                                                         const SqliteOpenOptions& options) {
  sqlite_memory::install();
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX gives the connection no lock of its own, so two threads must not use it at
  // the same time; the pool's leases have to keep them apart.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message is copied out of it
    // first and the handle then closed, as closing frees the text. Without a handle, the general
    // text for the code is used.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DbError("sqlite", rc, fmt::format("unable to open database file {}: {}", path, msg));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kSqliteOpenBusyMs);
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db));

  const std::vector<std::string> pragmas = setup_pragmas(options);
  for (std::size_t i = 0; i < pragmas.size(); ++i) {
    const bool soft_heap = i == 5;
    const bool hard_heap = i == 6;
    if (soft_heap || hard_heap) {
      try {
        conn->execute(pragmas[i]);
      } catch (const DbError&) {
        if (soft_heap) ++i;  // a rejected soft limit: do not try the hard one
      }
      continue;
    }
    conn->execute(pragmas[i]);
  }
  // The engine keeps the limit the PRAGMA set; the counting allocator enforces it.
  if (sqlite_memory::installed()) sqlite_memory::set_hard_limit(sqlite3_hard_heap_limit64(-1));
  return conn;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::throw_error(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  throw DbError("sqlite", rc, msg ? msg : "unknown SQLite error");
}

namespace {
constexpr std::size_t kMaxCachedStatements = 256;
}  // namespace

SqliteConnection::StmtLease SqliteConnection::prepare(std::string_view sql, const Params& params) {
  StmtLease lease = prepare_unbound(sql);
  if (lease.get()) bind(lease.get(), params);
  return lease;
}

SqliteConnection::StmtLease SqliteConnection::prepare_unbound(std::string_view sql) {
  if (!db_) throw DbError("sqlite", SQLITE_MISUSE, "Cannot operate on a closed database.");
  const bool cacheable = is_cacheable_statement(sql);
  sqlite3_stmt* stmt = nullptr;
  bool owned = true;
  auto it = cacheable ? cache_.find(sql) : cache_.end();
  // A cached statement that is still being stepped cannot be lent again, for example when a chunk
  // callback runs the same SQL on this connection. The call then gets a statement of its own,
  // which stays out of the cache because the text already has an entry.
  if (it != cache_.end() && !sqlite3_stmt_busy(it->second)) {
    stmt = it->second;
    owned = false;
  }
  if (!stmt) {
    const char* tail = nullptr;
    const unsigned prep_flags = cacheable ? SQLITE_PREPARE_PERSISTENT : 0;
    int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), prep_flags, &stmt, &tail);
    if (rc != SQLITE_OK) throw_error(rc);
    // SQLite compiles only the first statement and points tail at the rest, which would otherwise
    // be dropped silently. "SELECT 1; ;" passes, "SELECT 1; SELECT 2" is refused. The rest is
    // copied because the view need not end in a null character.
    if (tail && tail < sql.data() + sql.size() &&
        !only_blank(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
      sqlite3_finalize(stmt);
      throw DbError("sqlite", SQLITE_MISUSE, "You can only execute one statement at a time.");
    }
    // Past the cap (many distinct filter texts) a statement is used once and finalized; cached
    // ones are never finalized while the connection lives, since a lease may still hold one.
    if (stmt && cacheable && cache_.size() < kMaxCachedStatements && it == cache_.end()) {
      cache_.emplace(std::string(sql), stmt);
      owned = false;
    }
  }
  return StmtLease(stmt, owned);
}

// Texts are bound without a copy: every caller keeps `params` alive until the statement is
// reset, and a lease clears the bindings when it ends.
void SqliteConnection::bind(sqlite3_stmt* stmt, const Params& params) {
  // Checked up front because SQLite treats an unbound parameter as NULL and would run the
  // statement without an error.
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size())) {
    throw DbError("sqlite", SQLITE_RANGE,
                  fmt::format("Incorrect number of bindings supplied. The current statement uses "
                              "{}, and there are {} supplied.",
                              expected, params.size()));
  }
  // Parameters are numbered from 1 in SQLite but from 0 in params, hence i + 1 in the calls below.
  for (int i = 0; i < expected; ++i) {
    const Value& v = params[static_cast<std::size_t>(i)];
    int rc;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else if (v.is_int()) {
      rc = sqlite3_bind_int64(stmt, i + 1, v.int_value());
    } else if (v.is_double()) {
      rc = sqlite3_bind_double(stmt, i + 1, v.double_value());
    } else {
      const std::string& t = v.text();
      rc = sqlite3_bind_text64(stmt, i + 1, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) throw_error(rc);
  }
}

// Built once per execution and shared by its rows, so a row does not carry its own copy of the
// names.
std::shared_ptr<const std::vector<std::string>> SqliteConnection::column_names(sqlite3_stmt* stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  const int n = sqlite3_column_count(stmt);
  names->reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name ? name : "");
  }
  return names;
}

Row SqliteConnection::read_row(sqlite3_stmt* stmt,
                               const std::shared_ptr<const std::vector<std::string>>& cols) {
  std::vector<Value> values;
  values.reserve(cols->size());
  for (int i = 0; i < static_cast<int>(cols->size()); ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt, i));
        break;
      case SQLITE_NULL:
        values.emplace_back();
        break;
      default: {
        // Texts and blobs both arrive here and become strings of the same bytes, including
        // embedded zeros, since the length comes from SQLite. A zero-length blob gives a null
        // pointer and becomes an empty string.
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        const int len = sqlite3_column_bytes(stmt, i);
        values.emplace_back(std::string(p ? p : "", p ? static_cast<std::size_t>(len) : 0));
      }
    }
  }
  return Row(cols, std::move(values));
}

ExecResult SqliteConnection::execute(std::string_view sql, const Params& params) {
  ExecResult result;
  // Stays -1 for statements that are not counted as data changes, which sets them apart from a
  // change that touched 0 rows.
  result.rowcount = -1;
  StmtLease lease = prepare(sql, params);
  sqlite3_stmt* stmt = lease.get();
  if (!stmt) return result;
  std::shared_ptr<const std::vector<std::string>> cols;
  if (sqlite3_column_count(stmt) > 0) cols = column_names(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (cols) result.rows.push_back(read_row(stmt, cols));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    throw_error(rc);
  }
  // SQLite keeps the change count and the last row id of earlier statements, so both are read only
  // when this statement set them. An INSERT OR IGNORE that added nothing has count 0 and leaves
  // lastrowid alone, where the call would return the id of an older row.
  if (is_dml(sql)) {
    result.rowcount = sqlite3_changes64(db_);
    if (is_insert_statement(sql) && result.rowcount > 0) {
      result.lastrowid = sqlite3_last_insert_rowid(db_);
    }
  }
  return result;
}

// Opens no transaction itself: outside one, each row is committed on its own, and a failure midway
// leaves the earlier rows in place.
ExecResult SqliteConnection::execute_many(std::string_view sql, const std::vector<Params>& rows) {
  ExecResult result;
  if (rows.empty()) return result;
  // One statement for every row: bound, stepped and reset in turn.
  StmtLease lease = prepare_unbound(sql);
  sqlite3_stmt* stmt = lease.get();
  if (!stmt) return result;
  for (const Params& params : rows) {
    bind(stmt, params);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw_error(rc);
    // The change count covers only the latest run, so it is added up before the next row. The
    // reset that follows is needed because SQLite refuses to bind to a statement that has been
    // stepped and not reset.
    result.rowcount += sqlite3_changes64(db_);
    sqlite3_reset(stmt);
  }
  return result;
}

void SqliteConnection::for_each_chunk_impl(std::string_view sql, const Params& params,
                                           std::size_t chunk_rows, const ChunkFn& fn) {
  StmtLease lease = prepare(sql, params);
  sqlite3_stmt* stmt = lease.get();
  // Without result columns there is nothing to hand to fn, but the statement must still be stepped
  // to take effect.
  if (!stmt || sqlite3_column_count(stmt) == 0) {
    if (stmt) {
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) throw_error(rc);
    }
    return;
  }
  auto cols = column_names(stmt);
  std::vector<Row> chunk;
  chunk.reserve(chunk_rows);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      chunk.push_back(read_row(stmt, cols));
      // With chunk_rows 2 and 5 rows, fn gets 2, 2 and then, after the loop, 1. When fn returns
      // false the rest is not read, and the lease resets the statement. The vector is reused, so
      // fn must not keep references into it.
      if (chunk.size() >= chunk_rows) {
        if (!fn(chunk)) return;
        chunk.clear();
      }
      continue;
    }
    if (rc != SQLITE_DONE) throw_error(rc);
    break;
  }
  if (!chunk.empty()) fn(chunk);
}

void SqliteConnection::exec_plain(const char* sql) {
  if (!db_) throw DbError("sqlite", SQLITE_MISUSE, "Cannot operate on a closed database.");
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_error(rc);
}

// IMMEDIATE takes SQLite's write lock at the start, where the busy timeout can wait for it. A
// plain BEGIN would ask for it at the first write, which can fail at once if another connection
// has written since this one's first read.
void SqliteConnection::begin() { exec_plain("BEGIN IMMEDIATE;"); }

void SqliteConnection::commit() {
  if (in_transaction()) exec_plain("COMMIT;");
}

// Does nothing without an open transaction, because SQLite ends some transactions itself on errors
// such as a full disk, and a ROLLBACK would then fail.
void SqliteConnection::rollback() {
  if (in_transaction()) exec_plain("ROLLBACK;");
}

// SQLite turns autocommit off at BEGIN and on again when the transaction ends.
bool SqliteConnection::in_transaction() { return db_ && !sqlite3_get_autocommit(db_); }

// The result is ignored, since a failed attempt only means that less memory is released.
void SqliteConnection::shrink_memory() noexcept {
  if (db_) sqlite3_exec(db_, "PRAGMA shrink_memory;", nullptr, nullptr, nullptr);
}

// The order matters: statements are reset so that none is running during the rollback, and
// finalized before the handle is closed, since sqlite3_close_v2() keeps the connection alive while
// statements remain. db_ is cleared last, which makes a second call harmless and lets later calls
// report a closed database.
void SqliteConnection::close() noexcept {
  if (!db_) return;
  for (auto& [sql, stmt] : cache_) {
    sqlite3_reset(stmt);
  }
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

}  // namespace quellor::storage
