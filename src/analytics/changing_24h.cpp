// The most-changing view: request normalization, the computation on one pooled connection, the
// response document and its CSV form.
#include "analytics/changing_24h.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analytics/changing_24h_parts.hpp"
#include "common/clock.hpp"
#include "common/csv.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"

namespace quellor::analytics {

using changing::Entry;
using changing::Gathered;
using changing::NodeData;
using changing::NodeHour;

// The match is exact and case-sensitive, with no trimming. Because the result is always one of the
// four known keys, later ranking code never receives arbitrary request text.
std::string normalize_changing_sort(std::string_view sort_by) {
  for (std::string_view key :
       {"power_swing_db", "total_abs_delta_db", "max_abs_delta_db", "change_events"}) {
    if (sort_by == key) return std::string(key);
  }
  return "power_swing_db";
}

ChangingQuery normalize_changing_request(const ChangingRequest& req) {
  ChangingQuery q;
  q.node_filter = trim(req.node_id);
  // An empty or blank node id means the per-node view of all nodes, the same as the request
  // default.
  if (q.node_filter.empty()) q.node_filter = "ALL_SEPARATED";
  const std::string upper = to_upper(q.node_filter);
  // The two keywords are recognised in any letter case, but node_filter keeps the spelling
  // received, so "all" is echoed back as "all". Any other text is taken as one node id.
  q.single_node = upper != "ALL" && upper != "ALL_SEPARATED";
  q.band_received = trim(req.band);
  for (std::string_view label : {"1-1000", "1000-2000", "2000-6000"}) {
    const std::string full = std::string(label) + " MHz";
    // Only a recognised band sets band_label; "ALL" or "1-1000 mhz" leaves it empty, which means
    // no band condition. The text received is kept apart because the response echoes it.
    if (q.band_received == label || q.band_received == full) q.band_label = full;
  }
  q.sort_by = normalize_changing_sort(req.sort_by);
  // Negative limits collapse to 0, which is the value for unlimited.
  q.limit = req.limit > 0 ? req.limit : 0;
  return q;
}

namespace {

Json opt_round(const std::optional<double>& v, int nd) {
  return v ? Json(round_to(*v, nd)) : Json(nullptr);
}

std::string hhmm(const GoneWindow& w, double t) {
  const std::string full = w.local_24h(t);
  // Takes characters 11 to 15 of the local time text, where a "YYYY-MM-DD HH:MM" layout has its
  // hours and minutes. Shorter text gives an empty string, because `substr` throws when the start
  // lies past the end.
  return full.size() >= 16 ? full.substr(11, 5) : std::string();
}

// The order of the two extremes decides the direction. When both carry the same moment, the net
// change decides, and a net within 0.05 dB either way counts as EVEN.
std::string swing_direction(double min_ep, double max_ep, double net) {
  if (max_ep > min_ep) return "LOW->HIGH";
  if (max_ep < min_ep) return "HIGH->LOW";
  if (net > kTrendEpsilonDb) return "LOW->HIGH";
  if (net < -kTrendEpsilonDb) return "HIGH->LOW";
  return "EVEN";
}

Json item_json(const GoneWindow& w, const Entry& e, std::size_t rank) {
  // The net change is rounded before it is compared with the threshold, so direction and trend
  // agree with the published figure: 0.054 dB becomes 0.05 and is steady, 0.06 is rising.
  const double net = round_to(e.latest_power_db - e.start_power_db, 2);
  Json hourly = Json::array();
  Json swings = Json::array();
  Json lows = Json::array();
  Json highs = Json::array();
  // Stored hours may be sparse and in any order, so they are first placed by hour index. Empty
  // slots stay null, which guarantees that each series has exactly 24 positions.
  std::array<const changing::HourCell*, 24> cells{};
  for (const auto& c : e.hours) {
    // Hours outside 0 to 23 are dropped to keep the index inside the array, and if an hour occurs
    // twice the later cell wins.
    if (c.hour >= 0 && c.hour < 24) cells[static_cast<std::size_t>(c.hour)] = &c;
  }
  for (const auto* c : cells) {
    const bool has_low = c && c->low.has_value();
    const bool has_high = c && c->high.has_value();
    const double low = has_low ? c->low.value() : 0.0;
    const double high = has_high ? c->high.value() : 0.0;
    hourly.push_back(round_to(c ? c->total : 0.0, 2));
    // A swing needs both extremes: low -92.5 and high -80.25 give 12.25, while an hour lacking
    // either gives 0.0. The low and high series show null there, so a missing reading stays
    // distinguishable from a flat hour.
    swings.push_back(has_low && has_high ? round_to(std::max(0.0, high - low), 2) : 0.0);
    lows.push_back(has_low ? Json(round_to(low, 2)) : Json(nullptr));
    highs.push_back(has_high ? Json(round_to(high, 2)) : Json(nullptr));
  }
  Json it;
  it["rank"] = rank;
  it["node_id"] = e.node_id;
  it["band"] = e.band;
  it["subband"] = e.subband;
  it["match_tag"] = e.match_tag;
  it["hits"] = e.hits;
  it["change_events"] = e.change_events;
  it["rising_events"] = e.rising_events;
  it["lowering_events"] = e.lowering_events;
  it["freq_mhz"] = round_to(e.freq_mhz, 4);
  it["total_abs_delta_db"] = round_to(e.total_abs_delta_db, 2);
  it["max_abs_delta_db"] = round_to(e.max_abs_delta_db, 2);
  it["power_swing_db"] = e.swing();
  it["swing_direction"] = swing_direction(e.min_power_ep, e.max_power_ep, net);
  // The absolute value makes the span independent of which extreme came first; swing_direction
  // carries the order.
  it["swing_span_sec"] = round_to(std::abs(e.max_power_ep - e.min_power_ep), 1);
  it["net_delta_db"] = net;
  it["start_power_db"] = round_to(e.start_power_db, 2);
  it["latest_power_db"] = round_to(e.latest_power_db, 2);
  it["min_power_db"] = round_to(e.min_power_db, 2);
  it["max_power_db"] = round_to(e.max_power_db, 2);
  it["last_step_db"] = round_to(e.last_step_db, 2);
  it["min_power_at"] = epoch_to_iso(e.min_power_ep);
  it["max_power_at"] = epoch_to_iso(e.max_power_ep);
  it["min_power_local"] = w.local_24h(e.min_power_ep);
  it["max_power_local"] = w.local_24h(e.max_power_ep);
  it["min_power_hhmm"] = hhmm(w, e.min_power_ep);
  it["max_power_hhmm"] = hhmm(w, e.max_power_ep);
  it["trend"] = net > kTrendEpsilonDb ? "RISING" : (net < -kTrendEpsilonDb ? "LOWERING" : "STEADY");
  it["first_change_at"] = epoch_to_iso(e.first_change_ep);
  // A live entry with stored last-seen text publishes that text unchanged. Otherwise the time is
  // formatted from the epoch value.
  it["last_change_at"] = e.source == changing::Source::Live && !e.last_seen_text.empty()
                             ? e.last_seen_text
                             : epoch_to_iso(e.last_change_ep);
  it["last_change_local"] = w.local_24h(e.last_change_ep);
  it["hourly_series"] = std::move(hourly);
  it["hourly_swing_series"] = std::move(swings);
  it["hourly_min_series"] = std::move(lows);
  it["hourly_max_series"] = std::move(highs);
  return it;
}

// Emits all 24 hours, quiet ones included, so positions line up with the labels, of which there
// must be at least 24.
Json hourly_activity_json(const GoneWindow& w, const std::array<NodeHour, 24>& hours) {
  const auto& labels = window_hour_labels();
  Json out = Json::array();
  for (std::size_t h = 0; h < 24; ++h) {
    const NodeHour& r = hours[h];
    Json a;
    a["hour_index"] = h;
    a["label"] = labels[h];
    a["events"] = r.events;
    a["total_abs_delta_db"] = round_to(r.total_abs_delta_db, 2);
    a["max_abs_delta_db"] = round_to(r.max_abs_delta_db, 2);
    a["min_power_db"] = opt_round(r.min_power_db, 2);
    a["max_power_db"] = opt_round(r.max_power_db, 2);
    // The extreme's epoch has meaning only when the matching power is present, so the time is left
    // empty without it.
    a["min_power_local"] = r.min_power_db ? w.local_24h(r.min_power_ep) : std::string();
    a["max_power_local"] = r.max_power_db ? w.local_24h(r.max_power_ep) : std::string();
    a["max_signal_swing_db"] = round_to(r.max_signal_swing_db, 2);
    // This is the spread between the node's own extremes in the hour, for example -95 and -60 give
    // 35.0. It is separate from max_signal_swing_db, which is published as gathered.
    a["hourly_swing_db"] = r.min_power_db && r.max_power_db
                               ? round_to(std::max(0.0, *r.max_power_db - *r.min_power_db), 2)
                               : 0.0;
    a["rising"] = r.rising;
    a["lowering"] = r.lowering;
    out.push_back(std::move(a));
  }
  return out;
}

// Summary over all of a node's ranked entries; `top` is its first ranked item or null.
Json summary_json(const GoneWindow& w, const std::vector<Entry>& ranked, const Json* top) {
  std::int64_t events = 0, rising = 0, lowering = 0;
  double total = 0.0, swing_sum = 0.0, max_jump = 0.0, max_swing = 0.0;
  const Entry* lowest = nullptr;
  const Entry* highest = nullptr;
  // The loop covers every ranked entry, not only those shown, so the request limit does not change
  // these figures.
  for (const Entry& e : ranked) {
    events += e.change_events;
    rising += e.rising_events;
    lowering += e.lowering_events;
    total += e.total_abs_delta_db;
    swing_sum += e.swing();
    max_jump = std::max(max_jump, e.max_abs_delta_db);
    max_swing = std::max(max_swing, e.swing());
    // Strict comparisons keep the better-ranked entry when two share the same extreme, and that
    // entry supplies the local time published with it.
    if (!lowest || e.min_power_db < lowest->min_power_db) lowest = &e;
    if (!highest || e.max_power_db > highest->max_power_db) highest = &e;
  }
  const double n = static_cast<double>(ranked.size());
  Json s;
  s["changing_signals"] = ranked.size();
  s["total_change_events"] = events;
  s["total_abs_delta_db"] = round_to(total, 2);
  // The empty check avoids dividing zero by zero, which would put NaN in the document.
  s["avg_abs_delta_db"] = ranked.empty() ? 0.0 : round_to(total / n, 2);
  s["avg_swing_db"] = ranked.empty() ? 0.0 : round_to(swing_sum / n, 2);
  s["max_single_jump_db"] = round_to(max_jump, 2);
  s["max_swing_db"] = max_swing;
  s["node_min_power_db"] = lowest ? Json(round_to(lowest->min_power_db, 2)) : Json(nullptr);
  s["node_min_power_local"] = lowest ? w.local_24h(lowest->min_power_ep) : std::string();
  s["node_max_power_db"] = highest ? Json(round_to(highest->max_power_db, 2)) : Json(nullptr);
  s["node_max_power_local"] = highest ? w.local_24h(highest->max_power_ep) : std::string();
  s["rising_events"] = rising;
  s["lowering_events"] = lowering;
  // The top fields are copied from the finished first item, so they match the listed row to the
  // last decimal. Without items they fall back to null, an empty tag and zeros.
  s["top_freq_mhz"] = top ? (*top)["freq_mhz"] : Json(nullptr);
  s["top_match_tag"] = top ? (*top)["match_tag"] : Json("");
  s["top_total_abs_delta_db"] = top ? (*top)["total_abs_delta_db"] : Json(0.0);
  s["top_swing_db"] = top ? (*top)["power_swing_db"] : Json(0.0);
  return s;
}

// Rebuilds the ranking tuple from a finished item, so nodes are compared on their published,
// rounded figures. Arrays compare element by element, so a later element counts only when the
// earlier ones are equal.
std::array<double, 4> item_tuple(const std::string& sort_by, const Json& it) {
  return changing::rank_tuple(
      sort_by, it["power_swing_db"].get<double>(), it["total_abs_delta_db"].get<double>(),
      it["max_abs_delta_db"].get<double>(), static_cast<double>(it["change_events"].get<int64_t>()),
      it["freq_mhz"].get<double>());
}

}  // namespace

namespace changing {

Json build_document(const GoneWindow& w, const ChangingQuery& q, Gathered& g) {
  std::vector<std::string> listed;
  if (q.single_node) {
    // A single requested node is listed even if it is unknown or had no changes; it then gets a
    // document with zero totals and no signals.
    listed.push_back(q.node_filter);
  } else {
    listed.assign(g.known_nodes.begin(), g.known_nodes.end());
  }
  Json by_node = Json::array();
  std::int64_t changing_total = 0, events_total = 0;
  double max_swing = 0.0;
  const Json* top = nullptr;
  std::string top_node;
  // A static empty record lets the reference below bind to an object that stays alive, without
  // copying a node's entries.
  static const NodeData kEmpty{};
  for (const std::string& node : listed) {
    auto found = g.nodes.find(node);
    const NodeData& nd = found == g.nodes.end() ? kEmpty : found->second;
    Json items = Json::array();
    // A limit of 0 shows all entries, and a limit above the entry count is cut to that count. With
    // 3 entries, limit 10 shows 3 and limit 2 shows 2.
    const std::size_t shown = q.limit > 0
                                  ? std::min(nd.entries.size(), static_cast<std::size_t>(q.limit))
                                  : nd.entries.size();
    for (std::size_t i = 0; i < shown; ++i) items.push_back(item_json(w, nd.entries[i], i + 1));
    Json node_doc;
    node_doc["node_id"] = node;
    // The summary must be built before `items` is moved into the node document below, because it
    // reads the first item through a pointer.
    node_doc["summary"] = summary_json(w, nd.entries, items.empty() ? nullptr : &items[0]);
    node_doc["hourly_activity"] = hourly_activity_json(w, nd.hours);
    node_doc["top_signals"] = std::move(items);
    changing_total += node_doc["summary"]["changing_signals"].get<std::int64_t>();
    events_total += node_doc["summary"]["total_change_events"].get<std::int64_t>();
    max_swing = std::max(max_swing, node_doc["summary"]["max_swing_db"].get<double>());
    by_node.push_back(std::move(node_doc));
  }
  // The overall top is sought in a second pass, once by_node has stopped growing. Pointers taken
  // during the first loop could dangle when the array reallocates.
  for (const Json& n : by_node) {
    const Json& items = n["top_signals"];
    if (items.empty()) continue;
    // The strict comparison keeps the earlier listed node on a tie.
    if (!top || item_tuple(q.sort_by, items[0]) > item_tuple(q.sort_by, *top)) {
      top = &items[0];
      top_node = n["node_id"].get<std::string>();
    }
  }

  // The totals copy what they need through `top` and read the node count, so they have to be
  // complete before by_node is moved into the document.
  Json totals;
  totals["nodes_count"] = by_node.size();
  totals["changing_signals"] = changing_total;
  totals["total_change_events"] = events_total;
  totals["max_swing_db"] = round_to(max_swing, 2);
  totals["top_changer_node"] = top ? top_node : std::string();
  totals["top_changer_freq_mhz"] = top ? (*top)["freq_mhz"] : Json(nullptr);
  totals["top_changer_delta_db"] = top ? (*top)["total_abs_delta_db"] : Json(0.0);
  totals["top_changer_swing_db"] = top ? (*top)["power_swing_db"] : Json(0.0);

  Json doc;
  doc["generated_at"] = utc_now_iso();
  doc["window"] = w.to_json();
  doc["node_filter"] = q.node_filter;
  doc["band"] = q.band_received;
  doc["sort_by"] = q.sort_by;
  doc["limit"] = q.limit;
  doc["unlimited"] = q.limit == 0;
  doc["available_nodes"] =
      Json(std::vector<std::string>(g.known_nodes.begin(), g.known_nodes.end()));
  doc["totals"] = std::move(totals);
  doc["by_node"] = std::move(by_node);
  return doc;
}

}  // namespace changing

// Gathers everything on one connection, ranks and refines per node, then builds the document after
// the connection callback has ended.
Json compute_24h_most_changing_uncached(storage::SignalDatabase& db, const GoneWindow& window,
                                        const ChangingQuery& query) {
  changing::Conditions c;
  c.mysql = db.is_mysql();
  // An empty node condition stands for all nodes; the ALL keywords must not reach the queries as
  // if they were node ids.
  c.node = query.single_node ? query.node_filter : std::string();
  c.band = query.band_label;
  Gathered g;
  db.with_conn([&](storage::Connection& conn) {
    changing::read_known_nodes(conn, g);
    changing::read_event_rollup(conn, window, c, g);
    changing::read_archive_fallback(conn, window, c, g);
    changing::read_live_fallback(conn, window, c, g);
    for (auto& [node, nd] : g.nodes) {
      if (query.single_node && node != query.node_filter) continue;
      // Ranking has to precede the shortlist, which takes the first n entries, and it also fixes
      // the order in which build_document lists them.
      changing::rank_entries(nd.entries, query.sort_by);
      // Uses the same cut as build_document, so detail work is spent only on entries that will be
      // shown.
      const std::size_t n = query.limit > 0
                                ? std::min(nd.entries.size(), static_cast<std::size_t>(query.limit))
                                : nd.entries.size();
      std::vector<Entry*> shortlist;
      for (std::size_t i = 0; i < n; ++i) {
        // Only entries sourced from change events are refined; archive and live entries pass
        // through as read. The pointers refer into nd.entries, so that vector must not be resized
        // or reordered until the refinement is done.
        if (nd.entries[i].source == changing::Source::Event) shortlist.push_back(&nd.entries[i]);
      }
      changing::refine_shortlist(conn, window, node, shortlist);
    }
  });
  return changing::build_document(window, query, g);
}

std::string changing_csv_file_name(const Json& document) {
  // A window without a date leaves that part of the name empty rather than failing.
  return "quellor_v2_8_changing_24h_" + document["window"].value("window_date", std::string()) +
         ".csv";
}

std::string format_changing_csv(const Json& document) {
  // Each name must be a key that item_json writes, since the names are used for lookup as well as
  // for the header. The hourly series and the two hhmm fields are left out of the export.
  static constexpr std::string_view kColumns[] = {"node_id",
                                                  "rank",
                                                  "freq_mhz",
                                                  "band",
                                                  "subband",
                                                  "match_tag",
                                                  "power_swing_db",
                                                  "swing_direction",
                                                  "swing_span_sec",
                                                  "min_power_db",
                                                  "min_power_local",
                                                  "min_power_at",
                                                  "max_power_db",
                                                  "max_power_local",
                                                  "max_power_at",
                                                  "start_power_db",
                                                  "latest_power_db",
                                                  "net_delta_db",
                                                  "trend",
                                                  "total_abs_delta_db",
                                                  "max_abs_delta_db",
                                                  "change_events",
                                                  "rising_events",
                                                  "lowering_events",
                                                  "hits",
                                                  "first_change_at",
                                                  "last_change_at",
                                                  "last_change_local"};
  std::string out;
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (i) out += ',';
    csv::append_field(out, kColumns[i]);
  }
  out += csv::kLineEnd;
  // Nodes without items add no lines, so a document with no changes yields the header alone.
  for (const Json& node : document["by_node"]) {
    for (const Json& item : node["top_signals"]) {
      for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        if (i) out += ',';
        // The item is const, so this lookup cannot add a missing key; a column name unknown to
        // item_json would break the lookup's precondition.
        csv::append_json_value(out, item[std::string(kColumns[i])]);
      }
      out += csv::kLineEnd;
    }
  }
  return out;
}

}  // namespace quellor::analytics
