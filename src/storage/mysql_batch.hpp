// Batched inserts on MySQL/MariaDB: many parameter rows sent in one exchange instead of one
// execution (and one network round trip) per row, either as arrays of parameters for the
// single-row statement (MariaDB's bulk execution: one small prepared statement serves any
// number of rows) or as multi-row INSERT statements (any MySQL server), cut into groups the
// server accepts and answers well within the connection's time-outs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/value.hpp"

namespace quellor::storage {

class MariaDbConnection;

// An INSERT of one row per parameter row: `head` up to and including "VALUES ", then one group
// of `columns` placeholders per row, then `tail` (empty, or an ON DUPLICATE KEY UPDATE clause
// that reads each row's values through VALUES()). With one row the text is the ordinary
// single-row statement.
struct MultiRowInsert {
  std::string_view head;
  std::size_t columns = 0;
  std::string_view tail;
};

// The protocol counts a prepared statement's parameters in 16 bits.
inline constexpr std::size_t kMaxStatementParams = 65535;
// Rows per statement at most: the server works through a statement of this size in well under
// a second, far from the 180 s read time-out, and a failed statement costs little to redo.
inline constexpr std::size_t kMaxStatementRows = 5000;
// Bytes per statement at most (its text and its execute packet each; less when the server's
// max_allowed_packet is smaller): 4 MiB go through within the 180 s write and read time-outs
// on links down to about 0.2 Mbit/s.
inline constexpr std::size_t kMaxStatementBytes = std::size_t{4} << 20;

// What one statement (or one array execution) may hold.
struct StatementLimits {
  std::size_t max_rows = kMaxStatementRows;
  std::size_t max_bytes = kMaxStatementBytes;
};

// The limits on a connection whose largest packet is `max_packet_bytes`, for rows of
// `columns` parameters: rows bounded by kMaxStatementRows and by the parameter count, bytes by
// kMaxStatementBytes and by the packet size less a margin for the packet's framing.
StatementLimits statement_limits(std::size_t columns, std::size_t max_packet_bytes);

// The limits of parameter arrays on a connection whose largest packet is `max_packet_bytes`:
// as statement_limits, without the parameter count (the statement has one row's).
StatementLimits array_limits(std::size_t max_packet_bytes);

// The statement text for `rows` rows (rows >= 1).
std::string multi_row_sql(const MultiRowInsert& insert, std::size_t rows);

// Bytes of the statement text for `rows` rows, without building it.
std::size_t multi_row_sql_bytes(const MultiRowInsert& insert, std::size_t rows);

// Bytes that `row` adds to an execute packet: per value its type (2 bytes), its share of the
// null bitmap, and its value (8 bytes for a number, a length prefix and the bytes for a text,
// nothing for NULL).
std::size_t execute_bytes(const Params& row);

// How many rows each of the consecutive statements that carry `rows`, in order, takes: as few
// statements as the limits allow, of sizes that differ by at most one row (so that a batch
// prepares at most two statement texts), each within `limits` for both its text and its
// execute packet. A single row that alone exceeds the byte limit still gets a statement of its
// own (the server then refuses it, as it would refuse that row on its own). Empty for no rows.
std::vector<std::size_t> plan_statements(const MultiRowInsert& insert, std::span<const Params> rows,
                                         const StatementLimits& limits);

// The same for parameter arrays, which have no statement text to bound.
std::vector<std::size_t> plan_arrays(std::span<const Params> rows, const StatementLimits& limits);

// How insert_rows sends the rows.
enum class RowBatching {
  kAuto,      // parameter arrays where the server takes them, else multi-row statements
  kMultiRow,  // multi-row statements only
};

// Inserts `rows` (each of insert.columns values) in order: as parameter arrays of the
// one-row statement (multi_row_sql(insert, 1)) in the groups plan_arrays gives, when
// `batching` allows, the server takes them and the rows' columns are each of one kind; else in
// the multi-row statements plan_statements gives. Both for the connection's packet size.
// Returns the summed affected rows. Nothing runs for no rows. Throws DbError; groups already
// run stay in the caller's transaction.
std::int64_t insert_rows(MariaDbConnection& conn, const MultiRowInsert& insert,
                         std::span<const Params> rows, RowBatching batching = RowBatching::kAuto);

}  // namespace quellor::storage
