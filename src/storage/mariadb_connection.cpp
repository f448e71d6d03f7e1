// MariaDB Connector/C connection: connect options, prepared statements, typed rows.
#include "storage/mariadb_connection.hpp"

#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "storage/db_error.hpp"

namespace quellor::storage {
namespace {

// Error numbers of Connector/C and the server used below.
constexpr int kErUnsupportedPs = 1295;   // statement cannot be prepared
constexpr int kErBinlogBulk = 4033;      // bulk execution needs row-based binary logging
constexpr int kCrNotSupported = 5003;    // the client library cannot do it with this server
constexpr int kCrParamsNotBound = 2031;  // wrong number of parameters
constexpr std::size_t kMaxCachedStatements = 256;

DbError mysql_error_of(int code, const char* message) {
  return DbError("mysql", code, fmt::format("MySQL error {}: {}", code, message ? message : ""));
}

void ensure_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

enum class Kind { Int, UInt, Double, Decimal, Text };

Kind kind_of(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? Kind::UInt : Kind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Kind::Double;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return Kind::Decimal;
    default:
      return Kind::Text;
  }
}

// A DECIMAL text: an integer when it has no fraction and fits 64 bits, else a double.
Value decimal_value(const std::string& text) {
  if (text.find_first_of(".eE") == std::string::npos) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return Value(v);
  }
  return Value(std::strtod(text.c_str(), nullptr));
}

Value text_value(Kind kind, const char* data, unsigned long len) {
  std::string text(data, len);
  switch (kind) {
    case Kind::Int:
      return Value(static_cast<long long>(std::strtoll(text.c_str(), nullptr, 10)));
    case Kind::UInt: {
      unsigned long long u = std::strtoull(text.c_str(), nullptr, 10);
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        return Value(static_cast<double>(u));
      }
      return Value(static_cast<long long>(u));
    }
    case Kind::Double:
      return Value(std::strtod(text.c_str(), nullptr));
    case Kind::Decimal:
      return decimal_value(text);
    case Kind::Text:
      break;
  }
  return Value(std::move(text));
}

// Throws when a prepared statement takes another number of parameters than `given`.
void check_param_count(MYSQL_STMT* stmt, std::size_t given) {
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != given) {
    throw mysql_error_of(
        kCrParamsNotBound,
        fmt::format("statement takes {} parameters, {} given", expected, given).c_str());
  }
}

std::shared_ptr<const std::vector<std::string>> names_of(MYSQL_FIELD* fields, unsigned n) {
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(n);
  for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name ? fields[i].name : "");
  return names;
}

}  // namespace

struct MariaDbConnection::Stmt {
  MYSQL_STMT* handle = nullptr;
  bool in_use = false;
  ~Stmt() {
    if (handle) mysql_stmt_close(handle);
  }
};

// A cached multi-row statement and its text (the key it is found by).
struct MariaDbConnection::RowStmt {
  std::string sql;
  std::unique_ptr<Stmt> stmt;
};

// The input bindings of one execution: values are bound in the order they are added, and the
// bindings point into the values (texts) and into this object (numbers), so both must outlive
// the execution.
class MariaDbConnection::ParamBinder {
 public:
  explicit ParamBinder(std::size_t n) {
    binds_.reserve(n);
    numbers_.reserve(n);
    lengths_.reserve(n);
  }
  void add(const Params& params) {
    for (const Value& v : params) add(v);
  }
  void add(const Value& v) {
    MYSQL_BIND& b = binds_.emplace_back();
    std::memset(&b, 0, sizeof b);
    Number& num = numbers_.emplace_back();
    unsigned long& length = lengths_.emplace_back(0);
    if (v.is_null()) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (v.is_int()) {
      num.i = v.int_value();
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &num.i;
    } else if (v.is_double()) {
      num.d = v.double_value();
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &num.d;
    } else {
      const std::string& t = v.text();
      length = t.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(t.data());
      b.buffer_length = t.size();
      b.length = &length;
    }
  }
  // Binds what was added to `stmt` (nothing to bind for a statement without parameters).
  void bind(MYSQL_STMT* stmt) {
    if (!binds_.empty() && mysql_stmt_bind_param(stmt, binds_.data()) != 0) {
      throw_stmt_error(stmt);
    }
  }

 private:
  union Number {
    long long i;
    double d;
  };
  // Reserved up front and never grown past it, so the pointers into them stay valid.
  std::vector<MYSQL_BIND> binds_;
  std::vector<Number> numbers_;
  std::vector<unsigned long> lengths_;
};

// A prepared statement lent for one execution; frees its result and, when it was a one-off
// statement, closes it.
class MariaDbConnection::StmtLease {
 public:
  StmtLease() = default;
  StmtLease(Stmt* stmt, std::unique_ptr<Stmt> owned) : stmt_(stmt), owned_(std::move(owned)) {
    stmt_->in_use = true;
  }
  StmtLease(StmtLease&& o) noexcept : stmt_(o.stmt_), owned_(std::move(o.owned_)) {
    o.stmt_ = nullptr;
  }
  StmtLease(const StmtLease&) = delete;
  StmtLease& operator=(const StmtLease&) = delete;
  StmtLease& operator=(StmtLease&&) = delete;
  ~StmtLease() {
    if (!stmt_) return;
    mysql_stmt_free_result(stmt_->handle);
    stmt_->in_use = false;
  }
  explicit operator bool() const { return stmt_ != nullptr; }
  MYSQL_STMT* handle() const { return stmt_->handle; }

 private:
  Stmt* stmt_ = nullptr;
  std::unique_ptr<Stmt> owned_;
};

// Reads the rows of an executed statement one at a time, with typed output buffers. Buffered
// readers fetch the whole result into client memory first (and size text buffers exactly);
// unbuffered ones pull rows from the server as they are read, so a large stream holds one row
// at a time, and the connection serves nothing else until the reader is done.
class MariaDbConnection::ResultReader {
 public:
  explicit ResultReader(MYSQL_STMT* stmt, bool buffered = true) : stmt_(stmt) {
    meta_ = mysql_stmt_result_metadata(stmt);
    if (!meta_) return;
    if (buffered && mysql_stmt_store_result(stmt) != 0) {
      mysql_free_result(meta_);
      meta_ = nullptr;
      throw_stmt_error(stmt);
    }
    const unsigned n = mysql_num_fields(meta_);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
    names_ = names_of(fields, n);
    kinds_.resize(n);
    binds_.assign(n, MYSQL_BIND{});
    ints_.assign(n, 0);
    doubles_.assign(n, 0.0);
    lengths_.assign(n, 0);
    nulls_.assign(n, 0);
    errors_.assign(n, 0);
    buffers_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      kinds_[i] = kind_of(fields[i]);
      MYSQL_BIND& b = binds_[i];
      b.is_null = &nulls_[i];
      b.length = &lengths_[i];
      b.error = &errors_[i];
      switch (kinds_[i]) {
        case Kind::Int:
        case Kind::UInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[i];
          b.is_unsigned = kinds_[i] == Kind::UInt;
          break;
        case Kind::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles_[i];
          break;
        default:
          // Unbuffered results have no max_length: start small, longer values are fetched
          // again with a buffer of their size.
          buffers_[i].resize((buffered ? std::max<unsigned long>(fields[i].max_length, 1) : 256ul) +
                             1);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = buffers_[i].data();
          b.buffer_length = buffers_[i].size();
      }
    }
    if (mysql_stmt_bind_result(stmt, binds_.data()) != 0) {
      mysql_free_result(meta_);
      meta_ = nullptr;
      throw_stmt_error(stmt);
    }
  }
  ~ResultReader() {
    if (meta_) mysql_free_result(meta_);
  }
  ResultReader(const ResultReader&) = delete;
  ResultReader& operator=(const ResultReader&) = delete;

  bool has_rows() const { return meta_ != nullptr; }

  // Fetches the next row into `out`; false at the end. Throws DbError on a fetch failure.
  bool next(Row& out) {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) throw_stmt_error(stmt_);
    std::vector<Value> values;
    values.reserve(kinds_.size());
    for (unsigned i = 0; i < kinds_.size(); ++i) {
      if (nulls_[i]) {
        values.emplace_back();
        continue;
      }
      switch (kinds_[i]) {
        case Kind::Int:
          values.emplace_back(static_cast<long long>(ints_[i]));
          break;
        case Kind::UInt: {
          auto u = static_cast<unsigned long long>(ints_[i]);
          if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            values.emplace_back(static_cast<double>(u));
          } else {
            values.emplace_back(static_cast<long long>(u));
          }
          break;
        }
        case Kind::Double:
          values.emplace_back(doubles_[i]);
          break;
        default: {
          if (rc == MYSQL_DATA_TRUNCATED && errors_[i]) refetch_column(i);
          const unsigned long len = std::min<unsigned long>(lengths_[i], buffers_[i].size());
          values.push_back(text_value(kinds_[i], buffers_[i].data(), len));
        }
      }
    }
    out = Row(names_, std::move(values));
    return true;
  }

 private:
  void refetch_column(unsigned i) {
    buffers_[i].resize(lengths_[i] + 1);
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers_[i].data();
    b.buffer_length = buffers_[i].size();
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    if (mysql_stmt_fetch_column(stmt_, &b, i, 0) != 0) throw_stmt_error(stmt_);
    binds_[i].buffer = buffers_[i].data();
    binds_[i].buffer_length = buffers_[i].size();
    mysql_stmt_bind_result(stmt_, binds_.data());
  }

  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Kind> kinds_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
  std::vector<double> doubles_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  std::vector<std::vector<char>> buffers_;
};

MariaDbConnection::MariaDbConnection(MYSQL* mysql, DbConfig config)
    : mysql_(mysql), config_(std::move(config)) {}

MariaDbConnection::~MariaDbConnection() { close(); }

MYSQL* MariaDbConnection::connect_raw(const DbConfig& cfg) {
  ensure_library();
  MYSQL* m = mysql_init(nullptr);
  if (!m) throw mysql_error_of(2008, "out of memory while creating the MySQL client handle");
  unsigned connect_timeout = kMysqlConnectTimeoutSec;
  unsigned net_timeout = kMysqlNetTimeoutSec;
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &net_timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &net_timeout);
  my_bool off = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  if (cfg.ssl) {
    my_bool on = 1;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  }
  if (!mysql_real_connect(m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                          cfg.database.c_str(), static_cast<unsigned>(cfg.port), nullptr, 0)) {
    DbError err = mysql_error_of(static_cast<int>(mysql_errno(m)), mysql_error(m));
    mysql_close(m);
    throw err;
  }
  mysql_autocommit(m, 1);
  return m;
}

std::unique_ptr<MariaDbConnection> MariaDbConnection::open(const DbConfig& config) {
  MYSQL* m = connect_raw(config);
  return std::unique_ptr<MariaDbConnection>(new MariaDbConnection(m, config));
}

void MariaDbConnection::throw_conn_error() const {
  if (!mysql_) throw mysql_error_of(2006, "MySQL server has gone away (connection closed)");
  throw mysql_error_of(static_cast<int>(mysql_errno(mysql_)), mysql_error(mysql_));
}

void MariaDbConnection::throw_stmt_error(MYSQL_STMT* stmt) {
  throw mysql_error_of(static_cast<int>(mysql_stmt_errno(stmt)), mysql_stmt_error(stmt));
}

void MariaDbConnection::query_plain(const char* sql) {
  if (!mysql_) throw_conn_error();
  if (mysql_real_query(mysql_, sql, std::strlen(sql)) != 0) throw_conn_error();
  // Discard any result so the connection is ready for the next statement.
  if (MYSQL_RES* res = mysql_store_result(mysql_)) mysql_free_result(res);
}

void MariaDbConnection::drop_statements() noexcept {
  cache_.clear();
  row_cache_.clear();
  max_packet_ = 0;
}

std::unique_ptr<MariaDbConnection::Stmt> MariaDbConnection::prepare(std::string_view sql) {
  auto fresh = std::make_unique<Stmt>();
  fresh->handle = mysql_stmt_init(mysql_);
  if (!fresh->handle) throw_conn_error();
  my_bool on = 1;
  mysql_stmt_attr_set(fresh->handle, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
  if (mysql_stmt_prepare(fresh->handle, sql.data(), sql.size()) != 0) {
    throw_stmt_error(fresh->handle);
  }
  return fresh;
}

MariaDbConnection::StmtLease MariaDbConnection::lease_statement(std::string_view sql,
                                                                bool text_fallback) {
  if (!mysql_) throw_conn_error();
  const bool cacheable = is_cacheable_statement(sql);
  Stmt* stmt = nullptr;
  std::unique_ptr<Stmt> owned;
  if (cacheable) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end() && !it->second->in_use) stmt = it->second.get();
  }
  if (!stmt) {
    std::unique_ptr<Stmt> fresh;
    try {
      fresh = prepare(sql);
    } catch (const DbError& e) {
      if (e.code() == kErUnsupportedPs && text_fallback) return StmtLease();
      throw;
    }
    if (cacheable && !cache_.contains(std::string(sql))) {
      if (cache_.size() >= kMaxCachedStatements) {
        std::erase_if(cache_, [](const auto& kv) { return !kv.second->in_use; });
      }
      stmt = fresh.get();
      cache_.emplace(std::string(sql), std::move(fresh));
    } else {
      stmt = fresh.get();
      owned = std::move(fresh);
    }
  }
  return StmtLease(stmt, std::move(owned));
}

MariaDbConnection::StmtLease MariaDbConnection::run_prepared(std::string_view sql,
                                                             const Params& params,
                                                             unsigned long cursor_rows) {
  StmtLease lease = lease_statement(sql, params.empty());
  if (!lease) return lease;
  MYSQL_STMT* h = lease.handle();

  check_param_count(h, params.size());
  ParamBinder binder(params.size());
  binder.add(params);
  binder.bind(h);
  // A read-only server-side cursor hands rows out in batches of `cursor_rows`; between batches
  // the connection runs other statements. Cached statements are reused, so the attribute is set
  // on every execution.
  unsigned long cursor_type = cursor_rows > 0 ? CURSOR_TYPE_READ_ONLY : CURSOR_TYPE_NO_CURSOR;
  mysql_stmt_attr_set(h, STMT_ATTR_CURSOR_TYPE, &cursor_type);
  if (cursor_rows > 0) mysql_stmt_attr_set(h, STMT_ATTR_PREFETCH_ROWS, &cursor_rows);
  if (mysql_stmt_execute(h) != 0) throw_stmt_error(h);
  return lease;
}

ExecResult MariaDbConnection::execute_text(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) throw_conn_error();
  ExecResult result;
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (!res) {
    if (mysql_field_count(mysql_) != 0) throw_conn_error();
    result.rowcount = static_cast<std::int64_t>(mysql_affected_rows(mysql_));
    if (auto id = mysql_insert_id(mysql_); id != 0) result.lastrowid = static_cast<long long>(id);
    return result;
  }
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  auto names = names_of(fields, n);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<Value> values;
    values.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (!row[i]) {
        values.emplace_back();
      } else {
        values.push_back(text_value(kind_of(fields[i]), row[i], lengths[i]));
      }
    }
    result.rows.emplace_back(names, std::move(values));
  }
  result.rowcount = static_cast<std::int64_t>(mysql_num_rows(res));
  mysql_free_result(res);
  return result;
}

ExecResult MariaDbConnection::execute(std::string_view sql, const Params& params) {
  StmtLease lease = run_prepared(sql, params);
  if (!lease) return execute_text(sql);
  ExecResult result;
  ResultReader reader(lease.handle());
  if (reader.has_rows()) {
    Row row;
    while (reader.next(row)) result.rows.push_back(std::move(row));
    result.rowcount = static_cast<std::int64_t>(result.rows.size());
  } else {
    result.rowcount = static_cast<std::int64_t>(mysql_stmt_affected_rows(lease.handle()));
    if (auto id = mysql_stmt_insert_id(lease.handle()); id != 0) {
      result.lastrowid = static_cast<long long>(id);
    }
  }
  return result;
}

ExecResult MariaDbConnection::execute_many(std::string_view sql, const std::vector<Params>& rows) {
  ExecResult result;
  for (const Params& params : rows) {
    StmtLease lease = run_prepared(sql, params);
    if (!lease) {
      result.rowcount += execute_text(sql).rowcount;
      continue;
    }
    ResultReader reader(lease.handle());  // drains and frees a result set, if any
    if (!reader.has_rows()) {
      result.rowcount += static_cast<std::int64_t>(mysql_stmt_affected_rows(lease.handle()));
    }
  }
  return result;
}

MariaDbConnection::Stmt& MariaDbConnection::row_statement(std::string_view sql) {
  auto it = std::find_if(row_cache_.begin(), row_cache_.end(),
                         [&](const auto& entry) { return entry->sql == sql; });
  if (it == row_cache_.end()) {
    auto entry = std::make_unique<RowStmt>();
    entry->stmt = prepare(sql);
    entry->sql = std::string(sql);
    if (row_cache_.size() >= kMaxCachedRowStatements) row_cache_.pop_back();
    row_cache_.insert(row_cache_.begin(), std::move(entry));
  } else if (it != row_cache_.begin()) {
    std::rotate(row_cache_.begin(), it, it + 1);
  }
  return *row_cache_.front()->stmt;
}

ExecResult MariaDbConnection::execute_rows(std::string_view sql, std::span<const Params> rows) {
  if (!mysql_) throw_conn_error();
  std::size_t values = 0;
  for (const Params& row : rows) values += row.size();
  Stmt& stmt = row_statement(sql);
  StmtLease lease(&stmt, nullptr);
  MYSQL_STMT* h = stmt.handle;
  check_param_count(h, values);
  ParamBinder binder(values);
  for (const Params& row : rows) binder.add(row);
  binder.bind(h);
  unsigned long no_cursor = CURSOR_TYPE_NO_CURSOR;
  mysql_stmt_attr_set(h, STMT_ATTR_CURSOR_TYPE, &no_cursor);
  if (mysql_stmt_execute(h) != 0) throw_stmt_error(h);
  ExecResult result;
  result.rowcount = static_cast<std::int64_t>(mysql_stmt_affected_rows(h));
  return result;
}

bool arrays_bindable(std::span<const Params> rows) {
  if (rows.empty()) return false;
  const std::size_t columns = rows.front().size();
  for (std::size_t c = 0; c < columns; ++c) {
    int kind = -1;  // 0 int, 1 double, 2 text
    for (const Params& row : rows) {
      if (row.size() != columns) return false;
      const Value& v = row[c];
      if (v.is_null()) continue;
      const int k = v.is_int() ? 0 : v.is_double() ? 1 : 2;
      if (kind >= 0 && k != kind) return false;
      kind = k;
    }
  }
  return true;
}

bool MariaDbConnection::supports_arrays() const {
  if (!mysql_ || arrays_refused_) return false;
  unsigned long caps = 0, extended = 0;
  mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps);
  mariadb_get_infov(mysql_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended);
  return !(caps & CLIENT_MYSQL) && (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32));
}

std::optional<ExecResult> MariaDbConnection::execute_array(std::string_view sql,
                                                           std::span<const Params> rows) {
  assert(arrays_bindable(rows));
  if (!supports_arrays()) return std::nullopt;
  StmtLease lease = lease_statement(sql, /*text_fallback=*/false);
  MYSQL_STMT* h = lease.handle();
  const std::size_t columns = rows.front().size();
  const std::size_t n = rows.size();
  check_param_count(h, columns);
  // Column-wise arrays: numbers side by side, texts as pointers into the rows with their
  // lengths, and one indicator per value that marks NULLs.
  std::vector<MYSQL_BIND> binds(columns);
  std::vector<std::vector<long long>> ints(columns);
  std::vector<std::vector<double>> doubles(columns);
  std::vector<std::vector<const char*>> texts(columns);
  std::vector<std::vector<unsigned long>> lengths(columns);
  std::vector<std::vector<char>> indicators(columns, std::vector<char>(n, STMT_INDICATOR_NONE));
  for (std::size_t c = 0; c < columns; ++c) {
    // Fills `values` with the column's values read by `get`, marking the NULLs.
    auto fill = [&](auto& values, auto get) {
      values.resize(n);
      for (std::size_t r = 0; r < n; ++r) {
        const Value& v = rows[r][c];
        if (v.is_null()) {
          indicators[c][r] = STMT_INDICATOR_NULL;
        } else {
          values[r] = get(v);
        }
      }
      return values.data();
    };
    MYSQL_BIND& b = binds[c];
    std::memset(&b, 0, sizeof b);
    b.u.indicator = indicators[c].data();
    const auto first = std::find_if(rows.begin(), rows.end(),
                                    [c](const Params& row) { return !row[c].is_null(); });
    if (first != rows.end() && (*first)[c].is_int()) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = fill(ints[c], [](const Value& v) { return v.int_value(); });
    } else if (first != rows.end() && (*first)[c].is_double()) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = fill(doubles[c], [](const Value& v) { return v.double_value(); });
    } else {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = fill(texts[c], [](const Value& v) { return v.text().data(); });
      b.length = fill(lengths[c], [](const Value& v) { return v.text().size(); });
    }
  }
  unsigned int array_size = static_cast<unsigned int>(n);
  mysql_stmt_attr_set(h, STMT_ATTR_ARRAY_SIZE, &array_size);
  // The statement stays cached for single executions: back to one row whatever happens.
  struct SingleAgain {
    MYSQL_STMT* h;
    ~SingleAgain() {
      unsigned int single = 0;
      mysql_stmt_attr_set(h, STMT_ATTR_ARRAY_SIZE, &single);
    }
  } single_again{h};
  if (mysql_stmt_bind_param(h, binds.data()) != 0 || mysql_stmt_execute(h) != 0) {
    const int code = static_cast<int>(mysql_stmt_errno(h));
    if (code == kErBinlogBulk || code == kErUnsupportedPs || code == kCrNotSupported) {
      arrays_refused_ = true;
      return std::nullopt;
    }
    throw_stmt_error(h);
  }
  ExecResult result;
  result.rowcount = static_cast<std::int64_t>(mysql_stmt_affected_rows(h));
  return result;
}

std::size_t MariaDbConnection::max_packet_bytes() {
  if (max_packet_ == 0) {
    if (!mysql_) throw_conn_error();
    unsigned long client = 0;
    mysql_get_optionv(mysql_, MYSQL_OPT_MAX_ALLOWED_PACKET, &client);
    const ExecResult res = execute_text("SELECT @@SESSION.max_allowed_packet AS m");
    const std::int64_t server =
        res.rows.empty() ? 0 : res.rows.front().get("m").as_int().value_or(0);
    std::size_t limit = server > 0 ? static_cast<std::size_t>(server) : std::size_t{1} << 20;
    if (client > 0) limit = std::min<std::size_t>(limit, client);
    max_packet_ = limit;
  }
  return max_packet_;
}

void MariaDbConnection::for_each_chunk_impl(std::string_view sql, const Params& params,
                                            std::size_t chunk_rows, const ChunkFn& fn) {
  // Rows come through a server-side cursor, so the client holds one batch at a time however
  // large the result, and the callback may run other statements on this connection.
  StmtLease lease = run_prepared(sql, params, chunk_rows > 0 ? chunk_rows : kDefaultChunkRows);
  std::vector<Row> chunk;
  if (!lease) {
    ExecResult all = execute_text(sql);
    for (Row& row : all.rows) {
      chunk.push_back(std::move(row));
      if (chunk.size() >= chunk_rows) {
        if (!fn(chunk)) return;
        chunk.clear();
      }
    }
    if (!chunk.empty()) fn(chunk);
    return;
  }
  ResultReader reader(lease.handle(), /*buffered=*/false);
  if (!reader.has_rows()) return;
  chunk.reserve(chunk_rows);
  Row row;
  while (reader.next(row)) {
    chunk.push_back(std::move(row));
    if (chunk.size() >= chunk_rows) {
      if (!fn(chunk)) return;
      chunk.clear();
    }
  }
  if (!chunk.empty()) fn(chunk);
}

void MariaDbConnection::begin() {
  query_plain("START TRANSACTION");
  txn_flag_ = true;
}

void MariaDbConnection::commit() {
  const bool failed = !mysql_ || mysql_commit(mysql_) != 0;
  txn_flag_ = false;
  if (failed) throw_conn_error();
}

void MariaDbConnection::rollback() {
  const bool failed = !mysql_ || mysql_rollback(mysql_) != 0;
  txn_flag_ = false;
  if (failed) throw_conn_error();
}

bool MariaDbConnection::in_transaction() {
  if (txn_flag_) return true;
  if (!mysql_) return false;
  unsigned int status = 0;
  if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

bool MariaDbConnection::is_alive() { return mysql_ && mysql_ping(mysql_) == 0; }

void MariaDbConnection::ping() {
  if (is_alive()) return;
  txn_flag_ = false;
  std::string last_error = "connection closed";
  int last_code = 2006;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      MYSQL* fresh = connect_raw(config_);
      if (mysql_) mysql_close(mysql_);
      drop_statements();
      mysql_ = fresh;
      configure_mysql_session(*this);
      return;
    } catch (const DbError& e) {
      last_error = e.what();
      last_code = e.code();
    }
  }
  throw DbError("mysql", last_code, last_error);
}

void MariaDbConnection::close() noexcept {
  if (!mysql_) return;
  if (in_transaction()) mysql_rollback(mysql_);
  txn_flag_ = false;
  mysql_close(mysql_);  // invalidates the prepared statements, so closing them is local only
  mysql_ = nullptr;
  drop_statements();
}

std::uint64_t MariaDbConnection::thread_id() const {
  return mysql_ ? static_cast<std::uint64_t>(mysql_thread_id(mysql_)) : 0;
}

void configure_mysql_session(Connection& conn) noexcept {
  static constexpr const char* kStatements[] = {
      "SET SESSION lock_wait_timeout = 30",
      "SET SESSION innodb_lock_wait_timeout = 30",
      "SET SESSION net_read_timeout = 180",
      "SET SESSION net_write_timeout = 180",
  };
  for (const char* sql : kStatements) {
    try {
      conn.execute(sql);
    } catch (const std::exception&) {
      // Each session setting is best effort.
    }
  }
  try {
    conn.execute("SET SESSION transaction_isolation = 'READ-COMMITTED'");
  } catch (const std::exception&) {
    try {
      conn.execute("SET SESSION tx_isolation = 'READ-COMMITTED'");
    } catch (const std::exception&) {
      // The server's default isolation stays.
    }
  }
}

}  // namespace quellor::storage
