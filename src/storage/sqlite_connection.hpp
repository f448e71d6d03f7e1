// SQLite connection: one database file in WAL mode, statements cached per connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "maintenance/memory_sizing.hpp"
#include "storage/connection.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quellor::storage {

// Lock wait after opening, before the PRAGMAs run, and the wait the PRAGMAs set.
inline constexpr int kSqliteOpenBusyMs = 20000;
inline constexpr int kSqliteBusyTimeoutMs = 15000;
// WAL size (pages) from which a commit checkpoints (PRAGMA wal_autocheckpoint).
inline constexpr int kSqliteAutocheckpointPages = 2000;

struct SqliteOpenOptions {
  maintenance::SqliteSizing sizing;
  // Lock wait per statement (PRAGMA busy_timeout). Only tests change it.
  int busy_timeout_ms = kSqliteBusyTimeoutMs;
};

class SqliteConnection final : public Connection {
 public:
  // Opens (creating when missing) `path` in autocommit mode and runs, in order: journal_mode
  // WAL, synchronous NORMAL, cache_size -(cache MiB x 1024), temp_store MEMORY, mmap_size,
  // soft_heap_limit, hard_heap_limit (a rejected heap limit is not an error; after a rejected
  // soft limit the hard one is not tried), wal_autocheckpoint 2000, busy_timeout, foreign_keys
  // ON. Throws DbError when the file cannot be opened or another PRAGMA fails.
  static std::unique_ptr<SqliteConnection> open(const std::string& path,
                                                const SqliteOpenOptions& options);

  // The PRAGMA statements open() runs, in order (also read by tests).
  static std::vector<std::string> setup_pragmas(const SqliteOpenOptions& options);

  ~SqliteConnection() override;

  std::string_view backend() const override { return "sqlite"; }
  std::string_view driver_name() const override { return "sqlite3"; }
  ExecResult execute(std::string_view sql, const Params& params = {}) override;
  ExecResult execute_many(std::string_view sql, const std::vector<Params>& rows) override;
  void begin() override;
  void commit() override;
  void rollback() override;
  bool in_transaction() override;
  void ping() override {}
  bool is_alive() override { return db_ != nullptr; }
  void shrink_memory() noexcept override;
  void close() noexcept override;
  std::size_t cached_statement_count() const override { return cache_.size(); }

  // The raw engine handle (tests and diagnostics).
  sqlite3* handle() { return db_; }

 protected:
  void for_each_chunk_impl(std::string_view sql, const Params& params, std::size_t chunk_rows,
                           const ChunkFn& fn) override;

 private:
  class StmtLease;
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  [[noreturn]] void throw_error(int rc) const;
  // Returns a reset statement for `sql` with `params` bound: the cached one when it is free,
  // else a fresh one that the lease finalizes.
  StmtLease prepare(std::string_view sql, const Params& params);
  // The same without binding.
  StmtLease prepare_unbound(std::string_view sql);
  void bind(sqlite3_stmt* stmt, const Params& params);
  Row read_row(sqlite3_stmt* stmt, const std::shared_ptr<const std::vector<std::string>>& cols);
  static std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* stmt);
  void exec_plain(const char* sql);

  sqlite3* db_ = nullptr;
  // Keyed by SQL text; looked up by view, without building a string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

}  // namespace quellor::storage
