// MySQL/MariaDB connection over MariaDB Connector/C with server-side prepared statements, so
// that `?` placeholders bind natively and one statement text serves both backends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/connection.hpp"
#include "storage/db_config.hpp"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace quellor::storage {

// Connect time-out, and the read and write time-outs of the client socket, in seconds.
inline constexpr unsigned kMysqlConnectTimeoutSec = 15;
inline constexpr unsigned kMysqlNetTimeoutSec = 180;

class MariaDbConnection final : public Connection {
 public:
  // Connects with utf8mb4, autocommit on, the time-outs above and, when `config.ssl` is set,
  // TLS without certificate or host-name verification (self-signed servers are accepted).
  // Runs no session statements (see configure_mysql_session). Throws DbError on failure; the
  // message never contains the password.
  static std::unique_ptr<MariaDbConnection> open(const DbConfig& config);

  ~MariaDbConnection() override;

  std::string_view backend() const override { return "mysql"; }
  std::string_view driver_name() const override { return "mariadb-connector-c"; }
  ExecResult execute(std::string_view sql, const Params& params = {}) override;
  ExecResult execute_many(std::string_view sql, const std::vector<Params>& rows) override;
  void begin() override;
  void commit() override;
  void rollback() override;
  bool in_transaction() override;
  // Pings; when the connection is dead, reconnects in place (at most 2 attempts, no delay),
  // drops the statement cache and runs the session statements again. Throws DbError when no
  // attempt succeeds.
  void ping() override;
  bool is_alive() override;
  void shrink_memory() noexcept override {}
  void close() noexcept override;
  std::size_t cached_statement_count() const override { return cache_.size(); }
  // Number of multi-row statements currently cached (see execute_rows).
  std::size_t cached_row_statement_count() const { return row_cache_.size(); }

  // The server's id of this connection (CONNECTION_ID()), 0 when closed.
  std::uint64_t thread_id() const;

  // Runs one statement whose parameters are the values of `rows`, row after row (a multi-row
  // INSERT: every row fills the statement's next group of placeholders). Returns the affected
  // rows and no result rows. Such statements are large, so they are not kept in the ordinary
  // statement cache but in one of their own that holds the kMaxCachedRowStatements used last.
  // Throws DbError, also when the statement's placeholders do not match the values given.
  ExecResult execute_rows(std::string_view sql, std::span<const Params> rows);

  // Runs the single-row statement `sql` once per row of `rows` in one exchange with the
  // server, the rows bound as arrays of parameters (MariaDB's bulk execution): one prepared
  // statement, however many rows. Every column's values must be of one kind (NULL aside; see
  // arrays_bindable). Returns the summed affected rows, or nullopt without running anything
  // when the server cannot take parameter arrays for this statement (not MariaDB, or MariaDB
  // refusing it, e.g. a statement-based binary log): the connection then remembers not to
  // offer them again (supports_arrays). Throws DbError for any other failure.
  std::optional<ExecResult> execute_array(std::string_view sql, std::span<const Params> rows);
  // Whether execute_array may be tried: the server announced bulk execution and has not
  // refused it on this connection.
  bool supports_arrays() const;

  // The largest packet this connection may send: the smaller of the server's
  // max_allowed_packet (read once per connection, on first use) and the client's limit.
  std::size_t max_packet_bytes();

 protected:
  void for_each_chunk_impl(std::string_view sql, const Params& params, std::size_t chunk_rows,
                           const ChunkFn& fn) override;

 private:
  struct Stmt;
  struct RowStmt;
  class StmtLease;
  class ResultReader;
  class ParamBinder;

  MariaDbConnection(MYSQL* mysql, DbConfig config);

  static MYSQL* connect_raw(const DbConfig& config);
  [[noreturn]] void throw_conn_error() const;
  [[noreturn]] static void throw_stmt_error(MYSQL_STMT* stmt);
  void query_plain(const char* sql);
  void drop_statements() noexcept;

  // The prepared statement of `sql`, from the cache or prepared now (and cached when
  // cacheable). With `text_fallback`, an empty lease when the server cannot prepare it.
  StmtLease lease_statement(std::string_view sql, bool text_fallback);
  // Prepares (or takes from the cache) `sql`, binds `params` and executes it; with
  // `cursor_rows` > 0 through a read-only server-side cursor that fetches that many rows at a
  // time. Returns an empty lease when the server cannot prepare the statement and it has no
  // parameters; the caller then runs it as plain text.
  StmtLease run_prepared(std::string_view sql, const Params& params, unsigned long cursor_rows = 0);
  ExecResult execute_text(std::string_view sql);
  // A fresh prepared statement of `sql`; throws DbError when the server refuses it.
  std::unique_ptr<Stmt> prepare(std::string_view sql);
  // The cached multi-row statement of `sql`, prepared on first use.
  Stmt& row_statement(std::string_view sql);

  MYSQL* mysql_ = nullptr;
  DbConfig config_;
  bool txn_flag_ = false;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> cache_;
  std::vector<std::unique_ptr<RowStmt>> row_cache_;  // most recently used first
  std::size_t max_packet_ = 0;                       // 0: not read yet
  bool arrays_refused_ = false;                      // the server refused parameter arrays
};

// Multi-row statements kept prepared per connection (see execute_rows).
inline constexpr std::size_t kMaxCachedRowStatements = 8;

// True when every column of `rows` holds values of one kind (int, double or text) besides
// NULL, as parameter arrays require.
bool arrays_bindable(std::span<const Params> rows);

// Runs the session statements on a newly opened MySQL connection, each in autocommit and each
// with its error ignored: lock_wait_timeout 30, innodb_lock_wait_timeout 30, net_read_timeout
// 180, net_write_timeout 180, then READ-COMMITTED isolation through transaction_isolation or,
// when the server does not know it, tx_isolation.
void configure_mysql_session(Connection& conn) noexcept;

}  // namespace quellor::storage
