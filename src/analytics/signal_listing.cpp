// Signal listing document and the streamed row source of the exports.
#include "analytics/signal_listing.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "common/fast_round.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"

namespace quellor::analytics {
namespace {

// Rows without a usable node id are grouped under this key, the same text as the default node of
// RowStatsInput.
constexpr std::string_view kDefaultNodeKey = "node-1";

// AVG gives NULL for a group in which no row has a power. That and a non-finite result both become
// nullopt, so the caller can put its own fallback in place.
std::optional<double> as_average(const storage::Value& v) {
  if (v.is_null()) return std::nullopt;
  auto d = v.as_double();
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

// Reads "SELECT <key column>, AVG(power_db)" groups into `groups` / `null_group`.
void read_groups(storage::Connection& conn, std::string_view sql, double overall,
                 std::map<std::string, double, std::less<>>& groups,
                 std::optional<double>& null_group) {
  for (const storage::Row& row : conn.execute(sql).rows) {
    const storage::Value& key = row[0];
    // Columns are read by position: key first, average second. A group without a usable average
    // takes the overall one, so its rows show the same delta against the group as against all.
    const double avg = as_average(row[1]).value_or(overall);
    if (key.is_null()) {
      null_group = avg;
    } else {
      // A key that is not text is stored under its debug string; group_average must build the key
      // the same way to find it again.
      groups[key.is_text() ? key.text() : key.debug_string()] = avg;
    }
  }
}

double group_average(const std::map<std::string, double, std::less<>>& groups,
                     const std::optional<double>& null_group, const storage::Value& key,
                     double overall) {
  // The NULL group is held apart from the map so that it cannot collide with a text key. A group
  // that was not there when the averages were read falls back to the overall average.
  if (key.is_null()) return null_group.value_or(overall);
  auto it =
      key.is_text() ? groups.find(std::string_view(key.text())) : groups.find(key.debug_string());
  return it == groups.end() ? overall : it->second;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The key of a row in signals_by_node.
std::string node_group_key(const Json& row) {
  // A missing, null or empty id gives the default key. Other non-string values use their JSON
  // text, so the number 7 is grouped under \"7\".
  auto it = row.find("node_id");
  if (it == row.end() || it->is_null()) return std::string(kDefaultNodeKey);
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return s.empty() ? std::string(kDefaultNodeKey) : s;
  }
  return it->dump();
}

std::string row_node_text(const storage::Row& row) {
  const storage::Value& v = row.get("node_id");
  return v.is_text() ? v.text() : v.debug_string();
}

}  // namespace

double PowerAverages::band_average(const storage::Value& band) const {
  return group_average(by_band, null_band, band, all);
}

double PowerAverages::node_average(const storage::Value& node) const {
  return group_average(by_node, null_node, node, all);
}

// The averages cover the whole signals table, whatever filter the listing uses. The overall one
// must be read first, because the group reads use it as their fallback; it is 0.0 when the table
// has no usable power.
PowerAverages read_power_averages(storage::Connection& conn) {
  PowerAverages a;
  auto overall = conn.execute("SELECT AVG(power_db) AS avg_power FROM signals").fetchone();
  if (overall && overall->size() > 0) a.all = as_average((*overall)[0]).value_or(0.0);
  read_groups(conn, "SELECT band, AVG(power_db) AS avg_power FROM signals GROUP BY band", a.all,
              a.by_band, a.null_band);
  read_groups(conn, "SELECT node_id, AVG(power_db) AS avg_power FROM signals GROUP BY node_id",
              a.all, a.by_node, a.null_node);
  return a;
}

// Takes the row by value and moves it into the result as the last step, because the figures and
// both group lookups still read from it. A power of -60 in a band averaging -72.5 gives a delta of
// 12.5.
ListingRow make_listing_row(storage::Row row, std::int64_t row_num, const PowerAverages& averages,
                            double now_ep, double active_window_sec) {
  ListingRow out;
  const ingest::SignalFigures figures = ingest::read_signal_figures(row, now_ep);
  out.metrics = ingest::reception_metrics(figures, now_ep, active_window_sec);
  out.row_num = row_num;
  const double power = figures.power_db;
  out.delta_vs_band_db = round_to_fast(power - averages.band_average(row.get("band")), 2);
  out.delta_vs_node_db = round_to_fast(power - averages.node_average(row.get("node_id")), 2);
  out.delta_vs_all_db = round_to_fast(power - averages.all, 2);
  out.row = std::move(row);
  return out;
}

Json value_json(const storage::Value& v) {
  if (v.is_int()) return v.int_value();
  if (v.is_double()) return v.double_value();
  if (v.is_text()) return v.text();
  return nullptr;
}

// Computed keys are set after the stored columns, so they win over a column of the same name.
// append_json writes the same record as text, so a key added here has to be added there too.
Json ListingRow::to_json() const {
  Json j = Json::object();
  for (std::size_t i = 0; i < row.size(); ++i) j[row.column_name(i)] = value_json(row[i]);
  metrics.append_to(j);
  j["row_num"] = row_num;
  j["delta_vs_band_db"] = delta_vs_band_db;
  j["delta_vs_node_db"] = delta_vs_node_db;
  j["delta_vs_all_db"] = delta_vs_all_db;
  return j;
}

void append_json_text(std::string& out, std::string_view text) {
  // Bytes of 0x80 and above fail this test whether char is signed or not: they are either negative
  // or greater than 0x7e. Non-ASCII text therefore takes the slow path, while an empty text counts
  // as plain and gives two quotes.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
  if (!plain) {
    out += dump_json(Json(std::string(text)));
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  // JSON has no notation for NaN or infinity, so both are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The digit generation nlohmann's serializer uses, so that the bytes match dump_json.
  char buf[64];
  // to_chars adds no terminating zero, so the returned end is what bounds the append. It lives in
  // the library's internal namespace, so check this call when the library is upgraded.
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_json_value(std::string& out, const storage::Value& v) {
  if (v.is_int()) {
    out += std::to_string(v.int_value());
  } else if (v.is_double()) {
    append_json_double(out, v.double_value());
  } else if (v.is_text()) {
    append_json_text(out, v.text());
  } else {
    out += "null";
  }
}

// Writes the record straight into the caller's buffer without building a Json tree; text already
// in the buffer is kept.
void ListingRow::append_json(std::string& out) const {
  out.push_back('{');
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back(',');
    append_json_text(out, row.column_name(i));
    out.push_back(':');
    append_json_value(out, row[i]);
  }
  // Starts empty for a row without columns, so the object does not open with a comma; the first
  // key then switches it to a comma for the rest.
  const char* sep = row.size() ? "," : "";
  // Writes the name without escaping, so it may be given only plain literals such as those below.
  auto key = [&](std::string_view k) {
    out += sep;
    sep = ",";
    out.push_back('"');
    out.append(k);
    out += "\":";
  };
  key("reception_state");
  append_json_text(out, metrics.reception.state);
  key("age_sec");
  append_json_double(out, metrics.reception.age_sec);
  key("pass_duration_sec");
  append_json_double(out, metrics.reception.pass_duration_sec);
  key("delta_from_peak_db");
  append_json_double(out, metrics.delta_from_peak_db);
  key("delta_from_avg_db");
  append_json_double(out, metrics.delta_from_avg_db);
  key("power_step_db");
  append_json_double(out, metrics.power_step_db);
  key("power_trend");
  append_json_text(out, metrics.power_trend);
  key("row_num");
  out += std::to_string(row_num);
  key("delta_vs_band_db");
  append_json_double(out, delta_vs_band_db);
  key("delta_vs_node_db");
  append_json_double(out, delta_vs_node_db);
  key("delta_vs_all_db");
  append_json_double(out, delta_vs_all_db);
  out.push_back('}');
}

Json query_signals(storage::SignalDatabase& db, const ListingQuery& query) {
  // Works on a copy: the listing always uses the current time, and sweep_only is switched off
  // because the statement below has no join to pick the latest sweep.
  SignalFilter filter = query.filter;
  filter.now_ep.reset();
  filter.sweep_only = false;
  const SignalFilterSql built = build_signal_filter_sql(filter, db.is_mysql());

  const bool unlimited = query.limit <= 0;
  std::string sql = "SELECT * FROM signals" + built.where_clause() + built.order_clause();
  storage::Params params = built.params;
  if (!unlimited) {
    // The limit can be bound last because ORDER BY has no placeholders of its own.
    sql += " LIMIT ?";
    params.emplace_back(std::max<std::int64_t>(1, query.limit));
  }

  PowerAverages averages;
  std::vector<storage::Row> nodes;
  Json rows = Json::array();
  // The averages are read before the rows because each row's deltas need them, and all three reads
  // share one connection.
  db.with_conn([&](storage::Connection& conn) {
    averages = read_power_averages(conn);
    nodes = conn.execute("SELECT * FROM nodes ORDER BY node_id").rows;
    std::int64_t n = 0;
    conn.for_each_chunk(sql, params, storage::kDefaultChunkRows,
                        [&](std::vector<storage::Row>& block) {
                          for (storage::Row& r : block) {
                            // The number is raised before use, so row_num starts at 1 and follows
                            // the requested sort order across chunk boundaries.
                            rows.push_back(make_listing_row(std::move(r), ++n, averages,
                                                            built.now_ep, filter.active_window_sec)
                                               .to_json());
                          }
                        });
  });

  Json by_node = Json::object();
  // Grouping copies each row a second time into the document. A result larger than one chunk is
  // therefore grouped only on request, and otherwise signals_by_node stays an empty object.
  if (query.include_grouped || rows.size() <= storage::kDefaultChunkRows) {
    for (const Json& r : rows) {
      const std::string key = node_group_key(r);
      auto it = by_node.find(key);
      if (it == by_node.end()) it = by_node.emplace(key, Json::array()).first;
      it->push_back(r);
    }
  }

  // Byte order of the id, the same on both backends whatever the server's collation.
  std::stable_sort(nodes.begin(), nodes.end(), [](const storage::Row& a, const storage::Row& b) {
    return row_node_text(a) < row_node_text(b);
  });
  Json node_rows = Json::array();
  for (const storage::Row& r : nodes) {
    Json j = Json::object();
    for (std::size_t i = 0; i < r.size(); ++i) j[r.column_name(i)] = value_json(r[i]);
    node_rows.push_back(std::move(j));
  }

  const std::string node_filter = trim(query.filter.node_filter);
  Json doc = Json::object();
  // Must be taken before rows is moved into the document further down.
  doc["count"] = rows.size();
  doc["unlimited"] = unlimited;
  // The sort keys are echoed as the client sent them, while the direction is the normalized
  // \"asc\" or \"desc\" the builder applied.
  doc["sort_by"] = query.filter.sort_by;
  doc["sort_dir"] = built.primary_dir;
  doc["secondary_sort"] = query.filter.secondary_sort;
  // A blank filter is reported as \"ALL\", which is how the builder treats it.
  doc["node_filter"] = node_filter.empty() ? std::string("ALL") : node_filter;
  doc["active_window_sec"] = filter.active_window_sec;
  doc["avg_all_db"] = round_to(averages.all, 2);
  doc["signals"] = std::move(rows);
  doc["signals_by_node"] = std::move(by_node);
  doc["nodes"] = std::move(node_rows);
  return doc;
}

// Unlike query_signals, this honours the filter's reference time and sweep_only, and hands rows
// over block by block instead of holding the full result. A limit of zero or less means no limit.
void iter_filtered_signals_stream(storage::SignalDatabase& db, const SignalFilter& filter,
                                  std::int64_t limit, const ListingBlockFn& on_block) {
  const SignalFilterSql built = build_signal_filter_sql(filter, db.is_mysql());
  // With \" receiving \" and sweep_only set, the builder leaves out the time condition and the
  // join below takes its place. For any other state sweep_only has no effect and the plain table
  // is read.
  const bool latest_sweep =
      filter.sweep_only && upper_ascii(trim_view(filter.state_filter)) == "RECEIVING";
  // The inner join keeps only signals whose sweep id equals their node's latest one. Both tables
  // have node_id and last_sweep_id, which is why the filter and sort expressions must stay
  // qualified with the table name.
  std::string sql = latest_sweep
                        ? "SELECT signals.* FROM nodes INNER JOIN signals ON signals.node_id = "
                          "nodes.node_id AND signals.last_sweep_id = nodes.last_sweep_id"
                        : "SELECT signals.* FROM signals";
  sql += built.where_clause() + built.order_clause();
  storage::Params params = built.params;
  if (limit > 0) {
    sql += " LIMIT ?";
    params.emplace_back(limit);
  }

  std::exception_ptr consumer_error;
  db.with_conn([&](storage::Connection& conn) {
    const PowerAverages averages = read_power_averages(conn);
    std::int64_t n = 0;
    // One vector serves all blocks and is cleared before each, so the consumer must not keep
    // references to its rows after the callback returns.
    std::vector<ListingRow> out;
    out.reserve(storage::kDefaultChunkRows);
    conn.for_each_chunk(sql, params, storage::kDefaultChunkRows,
                        [&](std::vector<storage::Row>& block) -> bool {
                          out.clear();
                          for (storage::Row& r : block) {
                            out.push_back(make_listing_row(std::move(r), ++n, averages,
                                                           built.now_ep, filter.active_window_sec));
                          }
                          try {
                            on_block(out);
                          } catch (...) {
                            // Stop reading here so the statement is reset and the connection
                            // goes back to the pool in a clean state.
                            consumer_error = std::current_exception();
                            // Returning false ends the chunk loop early; the saved exception is
                            // what tells this apart from a normal end.
                            return false;
                          }
                          return true;
                        });
  });
  // Rethrown only after with_conn has returned, so the consumer's error reaches the caller with
  // its original type once the connection is no longer in use here.
  if (consumer_error) std::rethrow_exception(consumer_error);
}

}  // namespace quellor::analytics
