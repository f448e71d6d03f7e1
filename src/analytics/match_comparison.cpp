// Match hits versus past: the per-scope comparison block and the streamed document.
#include "analytics/match_comparison.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "analytics/signal_listing.hpp"
#include "common/clock.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"
#include "ingest/field_text.hpp"
#include "ingest/reception.hpp"
#include "ingest/trend.hpp"
#include "storage/row_readers.hpp"

namespace quellor::analytics {
namespace {

using storage::Connection;
using storage::Row;

// Compares the match tags and nodes now in the signals table with figures recorded in earlier
// snapshots and builds the JSON document for it. compute_match_hits_comparison gathers its input
// on one connection, summing live rows into NodeCurrent and TagCurrent as they stream past, then
// resolves a single baseline and does the rest in memory. build_match_comparison_block runs once
// per node and once more for the requested scope, so these blocks share their rules and their
// baseline. Inside it, fill_past must supply the past side of a ComparisonRow before deltas, trend
// and sort order are derived.
constexpr std::string_view kDefaultTag = "NEW";
constexpr std::string_view kDefaultNode = "node-1";

// The stored columns the row statistics and the reception rule read.
constexpr std::string_view kSignalColumnsSql =
    "SELECT freq_mhz, power_db, prev_power_db, avg_power_db, peak_power_db, min_power_db, "
    "snr_db, bandwidth_khz, hits, match_tag, status, node_id, lat, lon, alt, first_seen_epoch, "
    "last_seen_epoch FROM signals ORDER BY id";

// A text column with `fallback` for NULL and the empty text.
std::string key_text(const Row& row, std::string_view column, std::string_view fallback) {
  const storage::Value& v = row.get(column);
  if (v.is_text()) return v.text().empty() ? std::string(fallback) : v.text();
  if (v.is_null()) return std::string(fallback);
  // A value that is neither text nor NULL, such as a number, is keyed by its printed form instead
  // of joining the fallback group.
  return v.debug_string();
}

Json number_or_null(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

// One comparison row of a block.
struct ComparisonRow {
  std::string tag;
  std::int64_t current_hits = 0;
  // A double because the average mode gives fractions such as 7.5; stays 0.0 when the baseline has
  // nothing for the tag.
  double past_hits = 0.0;
  double delta_hits = 0.0;
  double pct_change = 0.0;
  std::int64_t current_signals = 0;
  double past_signals = 0.0;
  std::int64_t receiving_count = 0;
  std::int64_t passed_count = 0;
  // The power figures stay empty, and become null in the JSON, when a side has no reading; 0.0
  // would pass for a real level.
  std::optional<double> current_avg_power;
  std::optional<double> past_avg_power;
  std::optional<double> power_delta;
  std::optional<double> current_peak;
  // A view without its own copy: assign texts that outlive the row, as the block builder does with
  // literals and trend constants.
  std::string_view trend;

  Json to_json(std::string_view scope_label) const {
    Json j = Json::object();
    j["node_id"] = scope_label;
    j["match_tag"] = tag;
    j["current_hits"] = current_hits;
    j["past_hits"] = past_hits;
    j["delta_hits"] = delta_hits;
    j["pct_change"] = pct_change;
    j["current_signals"] = current_signals;
    j["past_signals"] = past_signals;
    j["receiving_count"] = receiving_count;
    j["passed_count"] = passed_count;
    j["current_avg_power_db"] = number_or_null(current_avg_power);
    j["past_avg_power_db"] = number_or_null(past_avg_power);
    j["power_delta_db"] = number_or_null(power_delta);
    // Judged on average power, unlike the `trend` key, which follows hits; a row can rise in one
    // and fall in the other.
    j["power_trend"] = ingest::classify_delta_trend(power_delta, TREND_EPSILON);
    j["current_peak_power_db"] = number_or_null(current_peak);
    j["trend"] = trend;
    return j;
  }
};

// Past figures of one tag under the baseline. `rows` holds one row per snapshot.
void fill_past(ComparisonRow& out, const std::map<std::int64_t, const TagHistoryRow*>* rows,
               const ResolvedBaseline& baseline) {
  // A tag without history keeps the defaults: zero past hits and signals, no past power.
  if (!rows || rows->empty()) return;
  // These two modes ignore the snapshot id and run over the tag's own rows. Snapshots without a
  // row for the tag do not count as zero: hits of 10 and 5 in two of five snapshots average 7.5,
  // not 3.
  if (baseline.mode == BASELINE_PAST_AVG || baseline.mode == BASELINE_PAST_MAX) {
    const bool avg = baseline.mode == BASELINE_PAST_AVG;
    double hits = 0.0, signals = 0.0, power = 0.0;
    std::size_t n = 0, power_n = 0;
    for (const auto& [sid, r] : *rows) {
      const auto h = static_cast<double>(r->total_hits);
      const auto s = static_cast<double>(r->signal_count);
      // The maximum starts from the first value, not from the initial 0.0. For power below this
      // matters: levels of -70 and -60 must give -60, while a start at 0.0 would win over both.
      hits = avg ? hits + h : (n == 0 ? h : std::max(hits, h));
      signals = avg ? signals + s : (n == 0 ? s : std::max(signals, s));
      ++n;
      // Power has its own counter because a row may lack it: -60, none and -70 give -130 / 2 =
      // -65, while hits are divided by 3.
      if (r->avg_power_db) {
        const double p = *r->avg_power_db;
        power = avg ? power + p : (power_n == 0 ? p : std::max(power, p));
        ++power_n;
      }
    }
    if (avg) {
      out.past_hits = round_to(hits / static_cast<double>(n), 1);
      out.past_signals = round_to(signals / static_cast<double>(n), 1);
      if (power_n) out.past_avg_power = round_to(power / static_cast<double>(power_n), 2);
    } else {
      out.past_hits = hits;
      out.past_signals = signals;
      if (power_n) out.past_avg_power = round_to(power, 2);
    }
    return;
  }
  // The other modes read one snapshot. Without an id, or when the tag has no row in that snapshot,
  // the past side stays at zero and a live tag later shows as NEW_MATCH.
  if (!baseline.snapshot_id) return;
  auto it = rows->find(*baseline.snapshot_id);
  if (it == rows->end()) return;
  out.past_hits = static_cast<double>(it->second->total_hits);
  out.past_signals = static_cast<double>(it->second->signal_count);
  out.past_avg_power = it->second->avg_power_db;
}

// The live figures of one node: its three row statistics and its tags.
struct NodeCurrent {
  explicit NodeCurrent(const std::string& node)
      : all(node), receiving(node + " RECEIVING"), passed(node + " PASSED") {}
  RowStatsAccumulator all;
  RowStatsAccumulator receiving;
  RowStatsAccumulator passed;
  TagCurrentMap tags;
};

std::vector<std::string> clean_selection(const std::optional<std::vector<std::string>>& sel) {
  std::vector<std::string> out;
  // The caller takes an empty result as no filter, so a missing list, an empty one and one made of
  // blanks each select every tag.
  if (!sel) return out;
  for (const std::string& s : *sel) {
    std::string t = trim(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

void TagCurrent::add(const RowStatsInput& row) {
  // Must come before the increment: a count of 0 marks the first row, whose peak replaces the
  // initial 0.0, which would otherwise beat negative levels.
  peak_power = signal_count == 0 ? row.peak_power_db : std::max(peak_power, row.peak_power_db);
  ++signal_count;
  // Each row adds at least 1, so a tag with a live signal has hits above zero; the trend rules
  // rely on this to read zero hits as no live signal.
  total_hits += std::max<std::int64_t>(1, row.hits);
  if (row.receiving) {
    ++receiving_count;
  } else {
    ++passed_count;
  }
  power_sum += row.power_db;
}

Json build_match_comparison_block(std::string_view scope_label, const TagCurrentMap& current,
                                  const std::vector<TagHistoryRow>& history,
                                  const std::optional<std::vector<std::string>>& selection,
                                  const ResolvedBaseline& baseline,
                                  const std::vector<SnapshotRef>& snapshots) {
  // Tag -> snapshot -> row (the later row of a snapshot wins).
  std::map<std::string, std::map<std::int64_t, const TagHistoryRow*>, std::less<>> by_tag;
  // The map keeps pointers into `history`, which must stay unchanged while the block is built. A
  // plain assignment lets the later row of a snapshot replace the earlier one.
  for (const TagHistoryRow& r : history) {
    by_tag[r.match_tag.empty() ? std::string(kDefaultTag) : r.match_tag][r.snapshot_id] = &r;
  }

  // The union of live and past tags, so that a tag with no signals left still gets a row and can
  // be reported as gone.
  std::set<std::string, std::less<>> known;
  for (const auto& [tag, c] : current) known.insert(tag);
  for (const auto& [tag, rows] : by_tag) known.insert(tag);

  const std::vector<std::string> wanted = clean_selection(selection);
  std::vector<std::string> selected;
  // Walking the known tags gives byte order rather than request order, merges repeated requests
  // and drops requested tags that occur neither live nor in history.
  for (const std::string& tag : known) {
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), tag) != wanted.end()) {
      selected.push_back(tag);
    }
  }

  std::vector<ComparisonRow> rows;
  rows.reserve(selected.size());
  for (const std::string& tag : selected) {
    ComparisonRow row;
    row.tag = tag;
    // The count check protects the division for the average; a tag known from history alone keeps
    // zero counts and empty power figures.
    if (auto it = current.find(tag); it != current.end() && it->second.signal_count > 0) {
      const TagCurrent& c = it->second;
      row.current_hits = c.total_hits;
      row.current_signals = c.signal_count;
      row.receiving_count = c.receiving_count;
      row.passed_count = c.passed_count;
      row.current_avg_power = round_to(c.power_sum / static_cast<double>(c.signal_count), 2);
      row.current_peak = round_to(c.peak_power, 2);
    }
    auto hist = by_tag.find(tag);
    fill_past(row, hist == by_tag.end() ? nullptr : &hist->second, baseline);

    const auto current_hits = static_cast<double>(row.current_hits);
    row.delta_hits = round_to(current_hits - row.past_hits, 1);
    // With 10 hits now and 7.5 before, the delta is 2.5 and the change 33.3 percent. A past of
    // zero cannot be divided by, so it reads as 100 when there are hits now and 0 otherwise.
    if (row.past_hits > 0) {
      row.pct_change = round_to(100.0 * (current_hits - row.past_hits) / row.past_hits, 1);
    } else {
      row.pct_change = row.current_hits > 0 ? 100.0 : 0.0;
    }
    if (row.current_avg_power && row.past_avg_power) {
      row.power_delta = round_to(*row.current_avg_power - *row.past_avg_power, 2);
    }
    // New and gone are tested before the sign of the delta, which would call them rising and
    // lowering. Zero hits on both sides falls through to steady.
    if (row.current_hits > 0 && row.past_hits == 0) {
      row.trend = "NEW_MATCH";
    } else if (row.current_hits == 0 && row.past_hits > 0) {
      row.trend = "GONE_SINCE_PAST";
    } else if (row.delta_hits > 0) {
      row.trend = ingest::TREND_RISING;
    } else if (row.delta_hits < 0) {
      row.trend = ingest::TREND_LOWERING;
    } else {
      row.trend = ingest::TREND_STEADY;
    }
    rows.push_back(std::move(row));
  }
  // Ranks by both sides together, so a vanished tag with many past hits stays near the top: 0 now
  // and 8 past precedes 5 now and 0 past. Tags are unique here, so the tie-break leaves no order
  // open.
  std::stable_sort(rows.begin(), rows.end(), [](const ComparisonRow& a, const ComparisonRow& b) {
    const double ka = static_cast<double>(a.current_hits) + a.past_hits;
    const double kb = static_cast<double>(b.current_hits) + b.past_hits;
    if (ka != kb) return ka > kb;
    return a.tag < b.tag;
  });

  Json comparison = Json::array();
  std::int64_t current_total = 0;
  double past_total = 0.0;
  double delta_total = 0.0;
  for (const ComparisonRow& r : rows) {
    comparison.push_back(r.to_json(scope_label));
    // The totals cover the selected tags, not the whole scope, and are rounded again below because
    // sums of decimal fractions gather binary error.
    current_total += r.current_hits;
    past_total += r.past_hits;
    delta_total += r.delta_hits;
  }
  Json totals = Json::object();
  totals["current_hits"] = current_total;
  totals["past_hits"] = round_to(past_total, 1);
  totals["delta_hits"] = round_to(delta_total, 1);
  totals["matches_compared"] = rows.size();

  // Tests the size first because an unsigned subtraction would wrap around with fewer than 12
  // snapshots. With 15, `first` is 3 and indexes 3 to 14 are shown.
  const std::size_t first =
      snapshots.size() > MATCH_TIMELINE_SNAPSHOTS ? snapshots.size() - MATCH_TIMELINE_SNAPSHOTS : 0;
  Json labels = Json::array();
  for (std::size_t i = first; i < snapshots.size(); ++i) {
    labels.push_back(
        "#" + std::to_string(snapshots[i].id) + " " +
        std::string(ingest::first_chars(snapshots[i].label, MATCH_TIMELINE_LABEL_CHARS)));
  }
  // This last label pairs with the live hits appended to each series; labels and series must cover
  // the same snapshots in the same order to stay aligned.
  labels.push_back(MATCH_TIMELINE_NOW_LABEL);
  Json series = Json::array();
  // The rows are already sorted, so the series go to the tags with the most combined hits.
  for (std::size_t r = 0; r < rows.size() && r < MATCH_TIMELINE_SERIES; ++r) {
    const auto hist = by_tag.find(rows[r].tag);
    Json hits = Json::array();
    for (std::size_t i = first; i < snapshots.size(); ++i) {
      // A snapshot without this tag gives 0 rather than a gap. These are the recorded hits,
      // whatever the baseline mode.
      std::int64_t h = 0;
      if (hist != by_tag.end()) {
        if (auto it = hist->second.find(snapshots[i].id); it != hist->second.end()) {
          h = it->second->total_hits;
        }
      }
      hits.push_back(h);
    }
    hits.push_back(rows[r].current_hits);
    Json entry = Json::object();
    entry["match_tag"] = rows[r].tag;
    entry["hits_series"] = std::move(hits);
    series.push_back(std::move(entry));
  }
  Json timeline = Json::object();
  timeline["labels"] = std::move(labels);
  timeline["series"] = std::move(series);

  Json block = Json::object();
  block["node_id"] = scope_label;
  block["available_matches"] = Json(std::vector<std::string>(known.begin(), known.end()));
  block["selected_matches"] = Json(selected);
  block["comparison"] = std::move(comparison);
  block["totals"] = std::move(totals);
  block["timeline"] = std::move(timeline);
  return block;
}

Json compute_match_hits_comparison(storage::SignalDatabase& db, const MatchComparisonRequest& req) {
  // Fixed once, so a long scan does not shift the activity window between rows; the same instant
  // becomes generated_at.
  const double now_ep = req.now_ep ? *req.now_ep : now_epoch();
  std::string scope = trim(req.node_id);
  if (scope.empty()) scope = NODE_SCOPE_ALL;
  // Both names give the same combined block at the top, labelled ALL; the document's own node_id
  // still echoes the name requested.
  const bool all_scope = scope == NODE_SCOPE_ALL || scope == NODE_SCOPE_ALL_SEPARATED;

  std::map<std::string, NodeCurrent, std::less<>> nodes;
  TagCurrentMap all_tags;
  std::set<std::string, std::less<>> node_ids;
  std::vector<Row> snapshot_rows;
  std::vector<TagHistoryRow> tag_history;
  std::map<std::string, std::vector<TagHistoryRow>, std::less<>> node_tag_history;
  std::vector<Row> node_history;

  db.with_conn([&](Connection& conn) {
    conn.for_each_chunk(kSignalColumnsSql, {}, STREAM_CHUNK_ROWS, [&](std::vector<Row>& chunk) {
      for (const Row& row : chunk) {
        const ingest::ReceptionMetrics metrics = ingest::reception_metrics(
            ingest::read_signal_figures(row, now_ep), now_ep, req.active_window_sec);
        const RowStatsInput in = row_stats_input(row, metrics);
        auto node_it = nodes.find(in.node_id);
        if (node_it == nodes.end()) {
          const std::string node(in.node_id);
          node_it = nodes.emplace(node, NodeCurrent(node)).first;
        }
        NodeCurrent& node = node_it->second;
        // Each row enters the overall figures and one of the two subsets, then both the all-node
        // and the per-node tag sums, so one pass serves every block.
        node.all.add(in);
        (in.receiving ? node.receiving : node.passed).add(in);
        auto tag_it = all_tags.find(in.match_tag);
        if (tag_it == all_tags.end()) tag_it = all_tags.emplace(in.match_tag, TagCurrent{}).first;
        tag_it->second.add(in);
        auto node_tag_it = node.tags.find(in.match_tag);
        if (node_tag_it == node.tags.end()) {
          node_tag_it = node.tags.emplace(in.match_tag, TagCurrent{}).first;
        }
        node_tag_it->second.add(in);
      }
    });

    for (const Row& r : conn.execute("SELECT node_id FROM nodes").rows) {
      node_ids.insert(key_text(r, "node_id", kDefaultNode));
    }
    // The ascending order is needed later: the timeline takes its newest entries from the end, and
    // the JSON list walks it backwards.
    snapshot_rows =
        std::move(conn.execute("SELECT * FROM history_snapshots ORDER BY created_epoch, id").rows);
    auto tag_row = [](const Row& r) {
      TagHistoryRow h;
      h.snapshot_id = row_int(r, "snapshot_id", 0);
      h.match_tag = key_text(r, "match_tag", kDefaultTag);
      h.total_hits = row_int(r, "total_hits", 0);
      h.signal_count = row_int(r, "signal_count", 0);
      h.avg_power_db = row_float(r, "avg_power_db", std::optional<double>());
      return h;
    };
    // The reading order decides which of two rows for the same snapshot and tag survives in the
    // block builder, so keep it here and in the node query below.
    conn.for_each_chunk(
        "SELECT snapshot_id, match_tag, signal_count, total_hits, avg_power_db "
        "FROM match_hit_history ORDER BY recorded_epoch, snapshot_id, id",
        {}, STREAM_CHUNK_ROWS, [&](std::vector<Row>& chunk) {
          for (const Row& r : chunk) tag_history.push_back(tag_row(r));
        });
    conn.for_each_chunk(
        "SELECT snapshot_id, node_id, match_tag, signal_count, total_hits, avg_power_db "
        "FROM node_match_hit_history ORDER BY recorded_epoch, snapshot_id, id",
        {}, STREAM_CHUNK_ROWS, [&](std::vector<Row>& chunk) {
          for (const Row& r : chunk) {
            node_tag_history[key_text(r, "node_id", kDefaultNode)].push_back(tag_row(r));
          }
        });
    node_history = std::move(
        conn.execute(
                "SELECT * FROM node_history_snapshots ORDER BY recorded_epoch, snapshot_id, id")
            .rows);
  });

  const ResolvedBaseline baseline =
      resolve_baseline_snapshot(snapshot_rows, req.compare_mode, req.snapshot_id);
  std::vector<SnapshotRef> snapshots;
  snapshots.reserve(snapshot_rows.size());
  for (const Row& r : snapshot_rows) {
    snapshots.push_back({row_int(r, "id", 0), key_text(r, "label", "")});
  }

  // Holds pointers into node_history, so that vector must not grow or move until the overviews are
  // done.
  std::map<std::string, std::vector<const Row*>, std::less<>> node_rows;
  for (const Row& r : node_history) {
    node_rows[key_text(r, "node_id", kDefaultNode)].push_back(&r);
  }
  // Adds nodes known from live signals or past snapshots to the registered ones, so a node absent
  // from the nodes table still gets its overview.
  for (const auto& [id, n] : nodes) node_ids.insert(id);
  for (const auto& [id, rows] : node_rows) node_ids.insert(id);

  // Named empty values let the conditional expressions below yield references; a temporary there
  // would copy the whole vector or map on the other branch.
  static const std::vector<const Row*> kNoRows;
  static const std::vector<TagHistoryRow> kNoTagRows;
  static const TagCurrentMap kNoTags;
  const std::optional<std::vector<std::string>>& selection = req.selected_matches;

  Json overviews = Json::array();
  Json details = Json::array();
  for (const std::string& id : node_ids) {
    auto cur = nodes.find(id);
    // Stands in for a node without live signals; declared outside the condition because `stats`
    // refers to it for the rest of the iteration.
    std::optional<NodeCurrent> empty;
    if (cur == nodes.end()) empty.emplace(id);
    const NodeCurrent& stats = cur == nodes.end() ? *empty : cur->second;
    const auto past_rows = node_rows.find(id);
    const auto tag_rows = node_tag_history.find(id);

    Json current = stats.all.result();
    Json receiving = stats.receiving.result();
    Json passed = stats.passed.result();
    Json past = compute_node_past_baseline(
        past_rows == node_rows.end() ? kNoRows : past_rows->second, baseline);
    // Has to run before the four inputs are moved into the overview. Details are appended in the
    // same loop, so equal positions in both arrays mean the same node.
    Json vs_past = compute_node_vs_past(current, receiving, passed, past);
    Json overview = Json::object();
    overview["node_id"] = id;
    overview["current"] = std::move(current);
    overview["receiving"] = std::move(receiving);
    overview["passed"] = std::move(passed);
    overview["past"] = std::move(past);
    overview["vs_past"] = std::move(vs_past);
    overviews.push_back(std::move(overview));

    details.push_back(build_match_comparison_block(
        id, stats.tags, tag_rows == node_tag_history.end() ? kNoTagRows : tag_rows->second,
        selection, baseline, snapshots));
  }

  Json top;
  if (all_scope) {
    top = build_match_comparison_block(NODE_SCOPE_ALL, all_tags, tag_history, selection, baseline,
                                       snapshots);
  } else {
    // An unknown node is not an error: it yields a block with no live tags and no history.
    const auto cur = nodes.find(scope);
    const auto tag_rows = node_tag_history.find(scope);
    top = build_match_comparison_block(
        scope, cur == nodes.end() ? kNoTags : cur->second.tags,
        tag_rows == node_tag_history.end() ? kNoTagRows : tag_rows->second, selection, baseline,
        snapshots);
  }

  Json snapshots_json = Json::array();
  for (auto it = snapshot_rows.rbegin(); it != snapshot_rows.rend(); ++it) {
    Json s = Json::object();
    for (std::size_t i = 0; i < it->size(); ++i) s[it->column_name(i)] = value_json((*it)[i]);
    snapshots_json.push_back(std::move(s));
  }

  Json out = Json::object();
  out["generated_at"] = epoch_to_iso(now_ep);
  out["node_id"] = scope;
  out["available_nodes"] = Json(std::vector<std::string>(node_ids.begin(), node_ids.end()));
  out["node_overviews"] = std::move(overviews);
  out["per_node_details"] = std::move(details);
  // Reports the mode the resolver settled on, which the blocks used, rather than the requested
  // text.
  out["compare_mode"] = baseline.mode;
  out["baseline_snapshot_id"] = baseline.snapshot_id ? Json(*baseline.snapshot_id) : Json(nullptr);
  out["baseline_label"] = baseline.label;
  // Lifts the sections of the top block into the document; its node_id is left behind because the
  // requested scope is already set.
  for (const char* key :
       {"available_matches", "selected_matches", "comparison", "totals", "timeline"}) {
    out[key] = std::move(top[key]);
  }
  out["snapshots"] = std::move(snapshots_json);
  return out;
}

}  // namespace quellor::analytics
