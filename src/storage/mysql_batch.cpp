// Multi-row INSERT statements: texts, sizes, the plan that cuts rows into statements, and the
// run on a MariaDB connection.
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

std::vector<std::size_t> plan_statements(const MultiRowInsert& insert, std::span<const Params> rows,
                                         const StatementLimits& limits) {
  const std::size_t n = rows.size();
  if (n == 0) return {};
  std::vector<std::size_t> row_bytes(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += row_bytes[i] = execute_bytes(rows[i]);
  const std::size_t max_rows = std::max<std::size_t>(1, limits.max_rows);
  const std::size_t max_bytes = std::max<std::size_t>(1, limits.max_bytes);
  // The fewest statements that could do, then one more until every statement fits.
  std::size_t k = std::max((n + max_rows - 1) / max_rows, (total + max_bytes - 1) / max_bytes);
  for (k = std::clamp<std::size_t>(k, 1, n);; ++k) {
    std::vector<std::size_t> sizes = balanced(n, k);
    if (k == n) return sizes;
    bool fits = true;
    std::size_t start = 0;
    for (std::size_t size : sizes) {
      std::size_t bytes = kExecuteFraming;
      for (std::size_t i = start; i < start + size; ++i) bytes += row_bytes[i];
      if (bytes > max_bytes || multi_row_sql_bytes(insert, size) > max_bytes) {
        fits = false;
        break;
      }
      start += size;
    }
    if (fits) return sizes;
  }
}

std::int64_t insert_rows(MariaDbConnection& conn, const MultiRowInsert& insert,
                         std::span<const Params> rows) {
  if (rows.empty()) return 0;
  const StatementLimits limits = statement_limits(insert.columns, conn.max_packet_bytes());
  std::int64_t affected = 0;
  std::size_t start = 0;
  for (std::size_t size : plan_statements(insert, rows, limits)) {
    affected += conn.execute_rows(multi_row_sql(insert, size), rows.subspan(start, size)).rowcount;
    start += size;
  }
  return affected;
}

}  // namespace quellor::storage
