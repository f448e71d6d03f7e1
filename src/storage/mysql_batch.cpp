// Batched inserts: statement texts, sizes, the plans that cut rows into groups, and the run on a
// MariaDB connection.
#include "storage/mysql_batch.hpp"

#include <algorithm>
#include <cassert>

#include "storage/mariadb_connection.hpp"

namespace quellor::storage {

namespace {

// Packet header, command, statement id, flags, iteration count and the new-bindings flag of an
// execute packet.
constexpr std::size_t kExecuteFraming = 15;
// Kept free below max_allowed_packet for what the estimate leaves out.
constexpr std::size_t kPacketMargin = 1024;

// Bytes of a length-encoded length prefix.
std::size_t length_prefix_bytes(std::size_t n) {
  if (n < 251) return 1;
  if (n < (std::size_t{1} << 16)) return 3;
  if (n < (std::size_t{1} << 24)) return 4;
  return 9;
}

// Bytes of the placeholder group of one row: "(?, ?, ?)".
std::size_t tuple_bytes(std::size_t columns) { return 3 * columns; }

// Sizes of `k` statements carrying `n` rows, differing by at most one row, larger ones first.
std::vector<std::size_t> balanced(std::size_t n, std::size_t k) {
  std::vector<std::size_t> sizes(k, n / k);
  for (std::size_t i = 0; i < n % k; ++i) ++sizes[i];
  return sizes;
}

}  // namespace

StatementLimits statement_limits(std::size_t columns, std::size_t max_packet_bytes) {
  assert(columns > 0);
  StatementLimits limits;
  limits.max_rows =
      std::max<std::size_t>(1, std::min(kMaxStatementRows, kMaxStatementParams / columns));
  const std::size_t usable = max_packet_bytes > 2 * kPacketMargin ? max_packet_bytes - kPacketMargin
                                                                  : max_packet_bytes / 2;
  limits.max_bytes = std::min(kMaxStatementBytes, usable);
  return limits;
}

StatementLimits array_limits(std::size_t max_packet_bytes) {
  StatementLimits limits = statement_limits(1, max_packet_bytes);
  limits.max_rows = kMaxStatementRows;
  return limits;
}

std::string multi_row_sql(const MultiRowInsert& insert, std::size_t rows) {
  assert(rows > 0 && insert.columns > 0);
  std::string tuple = "(";
  for (std::size_t c = 0; c < insert.columns; ++c) tuple += c ? ", ?" : "?";
  tuple += ")";
  std::string sql;
  sql.reserve(multi_row_sql_bytes(insert, rows));
  sql += insert.head;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) sql += ", ";
    sql += tuple;
  }
  sql += insert.tail;
  return sql;
}

std::size_t multi_row_sql_bytes(const MultiRowInsert& insert, std::size_t rows) {
  return insert.head.size() + rows * tuple_bytes(insert.columns) + (rows - 1) * 2 +
         insert.tail.size();
}

std::size_t execute_bytes(const Params& row) {
  std::size_t bytes = 2 * row.size() + (row.size() + 7) / 8;
  for (const Value& v : row) {
    if (v.is_null()) continue;
    if (v.is_text()) {
      bytes += length_prefix_bytes(v.text().size()) + v.text().size();
    } else {
      bytes += 8;
    }
  }
  return bytes;
}

namespace {

// Group sizes for `rows` within `limits`; `text_bytes(size)` is the statement text of a group of
// `size` rows (0 when there is none to bound).
template <class TextBytes>
std::vector<std::size_t> plan_groups(std::span<const Params> rows, const StatementLimits& limits,
                                     TextBytes text_bytes) {
  const std::size_t n = rows.size();
  if (n == 0) return {};
  std::vector<std::size_t> row_bytes(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += row_bytes[i] = execute_bytes(rows[i]);
  const std::size_t max_rows = std::max<std::size_t>(1, limits.max_rows);
  const std::size_t max_bytes = std::max<std::size_t>(1, limits.max_bytes);
  // The fewest groups that could do, then one more until every group fits.
  std::size_t k = std::max((n + max_rows - 1) / max_rows, (total + max_bytes - 1) / max_bytes);
  for (k = std::clamp<std::size_t>(k, 1, n);; ++k) {
    std::vector<std::size_t> sizes = balanced(n, k);
    if (k == n) return sizes;
    bool fits = true;
    std::size_t start = 0;
    for (std::size_t size : sizes) {
      std::size_t bytes = kExecuteFraming;
      for (std::size_t i = start; i < start + size; ++i) bytes += row_bytes[i];
      if (bytes > max_bytes || text_bytes(size) > max_bytes) {
        fits = false;
        break;
      }
      start += size;
    }
    if (fits) return sizes;
  }
}

}  // namespace

std::vector<std::size_t> plan_statements(const MultiRowInsert& insert, std::span<const Params> rows,
                                         const StatementLimits& limits) {
  return plan_groups(rows, limits,
                     [&](std::size_t size) { return multi_row_sql_bytes(insert, size); });
}

std::vector<std::size_t> plan_arrays(std::span<const Params> rows, const StatementLimits& limits) {
  return plan_groups(rows, limits, [](std::size_t) { return std::size_t{0}; });
}

std::int64_t insert_rows(MariaDbConnection& conn, const MultiRowInsert& insert,
                         std::span<const Params> rows, RowBatching batching) {
  if (rows.empty()) return 0;
  std::int64_t affected = 0;
  std::size_t start = 0;
  if (batching == RowBatching::kAuto && conn.supports_arrays() && arrays_bindable(rows)) {
    const std::string sql = multi_row_sql(insert, 1);
    for (std::size_t size : plan_arrays(rows, array_limits(conn.max_packet_bytes()))) {
      const auto done = conn.execute_array(sql, rows.subspan(start, size));
      if (!done) break;  // refused before it ran: the rest goes in multi-row statements
      affected += done->rowcount;
      start += size;
    }
    if (start == rows.size()) return affected;
  }
  const std::span<const Params> rest = rows.subspan(start);
  const StatementLimits limits = statement_limits(insert.columns, conn.max_packet_bytes());
  std::size_t offset = 0;
  for (std::size_t size : plan_statements(insert, rest, limits)) {
    affected += conn.execute_rows(multi_row_sql(insert, size), rest.subspan(offset, size)).rowcount;
    offset += size;
  }
  return affected;
}

}  // namespace quellor::storage
