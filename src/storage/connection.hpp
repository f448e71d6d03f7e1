// One open database connection, the same small interface on SQLite and MySQL/MariaDB.
// All SQL is written once with `?` placeholders and runs unchanged on both backends.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/constants.hpp"
#include "storage/value.hpp"

namespace quellor::storage {

// Rows per block of a chunked read.
inline constexpr std::size_t kDefaultChunkRows = static_cast<std::size_t>(STREAM_CHUNK_ROWS);

// Receives one block of rows; returns false to stop reading (the statement is then reset).
using ChunkFn = std::function<bool(std::vector<Row>& rows)>;

// Abstract connection. A connection is used by one thread at a time (the pool enforces this)
// and may move between threads from one lending to the next. Errors of the engine are thrown
// as DbError.
class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "sqlite" or "mysql".
  virtual std::string_view backend() const = 0;
  // Which driver opened the connection.
  virtual std::string_view driver_name() const = 0;

  // Runs one statement with positional `?` parameters and fetches all result rows.
  virtual ExecResult execute(std::string_view sql, const Params& params = {}) = 0;

  // Runs one statement once per parameter row; returns rowcount = summed affected rows and no
  // rows. An empty `rows` runs nothing and reports rowcount 0.
  virtual ExecResult execute_many(std::string_view sql, const std::vector<Params>& rows) = 0;

  // Runs a query and hands its rows to `fn` in blocks of at most `chunk_rows` rows, so that
  // no more row objects exist at a time. Stops early when `fn` returns false. Callbacks that
  // return void read to the end.
  template <class F>
  void for_each_chunk(std::string_view sql, const Params& params, std::size_t chunk_rows, F&& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::vector<Row>&>>) {
      for_each_chunk_impl(sql, params, chunk_rows == 0 ? kDefaultChunkRows : chunk_rows,
                          [&fn](std::vector<Row>& rows) {
                            fn(rows);
                            return true;
                          });
    } else {
      for_each_chunk_impl(sql, params, chunk_rows == 0 ? kDefaultChunkRows : chunk_rows,
                          [&fn](std::vector<Row>& rows) { return static_cast<bool>(fn(rows)); });
    }
  }

  // Opens a write transaction: SQLite "BEGIN IMMEDIATE;" (takes the write lock at once);
  // MySQL START TRANSACTION.
  virtual void begin() = 0;
  // Commits an open transaction (SQLite: no-op when none is open).
  virtual void commit() = 0;
  // Rolls back an open transaction; a failure of the rollback itself is thrown.
  virtual void rollback() = 0;
  virtual bool in_transaction() = 0;

  // SQLite: no-op. MySQL: checks the connection and reconnects in place when it is dead
  // (two attempts); throws when it cannot be brought back.
  virtual void ping() = 0;
  // Liveness probe that never reconnects: false when the server side of the connection is
  // gone. SQLite: always true.
  virtual bool is_alive() = 0;

  // Asks the engine to release cached memory; never throws (MySQL: no-op).
  virtual void shrink_memory() noexcept = 0;

  // Rolls back an open transaction and closes the connection, ignoring errors. Idempotent.
  virtual void close() noexcept = 0;

  // Number of prepared statements currently cached by this connection.
  virtual std::size_t cached_statement_count() const = 0;

 protected:
  Connection() = default;
  virtual void for_each_chunk_impl(std::string_view sql, const Params& params,
                                   std::size_t chunk_rows, const ChunkFn& fn) = 0;
};

// True when the statement is worth keeping prepared for reuse (row reads and writes); DDL,
// PRAGMA and session statements are prepared, run and finalized.
bool is_cacheable_statement(std::string_view sql);

// True when `sql` starts (after white space) with INSERT or REPLACE.
bool is_insert_statement(std::string_view sql);

// First keyword of `sql` in upper case ("" when none).
std::string leading_keyword(std::string_view sql);

}  // namespace quellor::storage
