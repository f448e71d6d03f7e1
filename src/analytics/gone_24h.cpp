// The missing-signals computation: request normalization, grouping of the window's events per
// node and frequency bucket, the presence items (signals missing now, then signals that
// disappeared during the window), the presence table, per-node records, event log and the
// currently-off list.
#include "analytics/gone_24h.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>

#include "analytics/gone_24h_read.hpp"
#include "analytics/gone_24h_sort.hpp"
#include "common/clock.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"
#include "ingest/node_health.hpp"
#include "ingest/status_words.hpp"

namespace quellor::analytics {

// Returns the existing id of a text or assigns the next one, so equal texts can be compared by id.
// Ids count from 0 and equal the position in texts_.
SymbolTable::Id SymbolTable::intern(std::string_view text) {
  auto it = index_.find(text);
  if (it != index_.end()) return it->second;
  const Id id = static_cast<Id>(texts_.size());
  // The index key must be a view of the stored copy, because the caller's text may vanish. This
  // relies on texts_ keeping its strings in place while it grows.
  const std::string& stored = texts_.emplace_back(text);
  index_.emplace(std::string_view(stored), id);
  return id;
}

namespace {

using gone_detail::LiveSignal;
using Id = SymbolTable::Id;

// The request after normalization.
struct Request {
  GoneWindow window;
  std::string view_mode, chart_sort, search, sort_by, sort_dir;
  gone_detail::ReadFilter filter;
  int hour = -1;  // the hour filter, -1 for none
  bool presence_view = false;
  bool include_offline = false, all_time = false, for_report = false;
};

// Maps the short and the long spelling of the three bands to the long one. Other text is only
// trimmed, so an empty string and "ALL" pass through for normalize() to treat as no filter.
std::string normalize_band(std::string_view band) {
  const std::string_view b = trim_view(band);
  if (b == "1-1000" || b == "1-1000 MHz") return "1-1000 MHz";
  if (b == "1000-2000" || b == "1000-2000 MHz") return "1000-2000 MHz";
  if (b == "2000-6000" || b == "2000-6000 MHz") return "2000-6000 MHz";
  return std::string(b);
}

// Shared by gone_request_key and compute_gone_document, so the key and the computation read a
// request the same way. Unknown view modes and chart orders fall back to a default instead of
// failing.
Request normalize(const GoneParams& p, double now_ep) {
  Request r;
  r.window = resolve_noon_to_noon_window(p.window_date, p.tz_offset_min, now_ep);
  r.view_mode = to_lower(trim_view(p.view_mode));
  if (r.view_mode != "presence_24h") r.view_mode = "gone_only";
  r.presence_view = r.view_mode == "presence_24h";
  r.chart_sort = to_lower(trim_view(p.chart_sort));
  if (r.chart_sort != "most_flapping" && r.chart_sort != "longest_absent" &&
      r.chart_sort != "peak_power") {
    r.chart_sort = "most_recent";
  }
  std::string node = trim(p.node_filter);
  if (node.empty()) node = "ALL";
  // Both words leave the node filter unset. The comparison is case-sensitive, unlike that of the
  // view mode, so "all" would be taken as a node id.
  if (node != "ALL" && node != "ALL_SEPARATED") r.filter.node = node;
  std::string band = normalize_band(p.band);
  if (!band.empty() && band != "ALL") r.filter.band = band;
  // Lowered here once, because line_matches lowers only the text it searches in.
  r.search = to_lower(trim_view(p.search));
  // An hour outside 0 to 23, such as 24, means no hour filter.
  r.hour = p.hour_idx >= 0 && p.hour_idx <= 23 ? static_cast<int>(p.hour_idx) : -1;
  r.sort_by = p.sort_by;
  r.sort_dir = p.sort_dir;
  r.include_offline = p.include_offline;
  r.all_time = p.all_time;
  r.for_report = p.for_report;
  return r;
}

// The events of one node and bucket: a run of `order` (indexes into doc.events, oldest first).
struct Group {
  Id node = 0;
  std::int64_t bucket = 0;
  std::uint32_t begin = 0, end = 0;  // range in `order`
  std::uint32_t first_event = 0;     // position of the group's oldest event in doc.events
  std::int64_t disappeared = 0, returned = 0;
  // Sums the absences reported by return events only, so an absence still going on is not
  // included.
  double returned_absent = 0.0;
  std::optional<std::uint32_t> last_disappeared, last_returned;  // indexes into doc.events
  // Bit h is set when the group has an event in hour h; events in hours 3 and 5 give 8 + 32 = 40.
  std::uint32_t hours = 0;
  // Set once the group has a presence item, which keeps step 3 from listing a signal that step 2
  // already listed.
  bool has_item = false;
};

struct Groups {
  std::vector<std::uint32_t> order;  // event indexes grouped by (node, bucket), oldest first
  std::vector<Group> list;           // sorted by (node, bucket)

  // The binary search needs `list` sorted by (node, bucket), as group_events leaves it. The
  // pointer is valid while the list is neither resized nor replaced.
  Group* find(Id node, std::int64_t bucket) {
    auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(node, bucket),
                               [](const Group& g, const std::pair<Id, std::int64_t>& k) {
                                 return std::tie(g.node, g.bucket) < std::tie(k.first, k.second);
                               });
    return it != list.end() && it->node == node && it->bucket == bucket ? &*it : nullptr;
  }
};

// Groups the kept events (doc.events, oldest first) per node and bucket, in place of a hash
// map: a stable sort of event indexes by key leaves each key's events contiguous and oldest
// first.
Groups group_events(const GoneDocument& doc, Id disappeared) {
  Groups g;
  const auto& ev = doc.events;
  g.order.resize(ev.size());
  std::iota(g.order.begin(), g.order.end(), 0u);
  // Stability keeps the events of one key oldest first, which first_event, the last_* fields and
  // the timelines depend on. With A before B, events 0 to 3 with keys B, A, B, A give the order 1,
  // 3, 0, 2: group A covers [0, 2) with first event 1, and B covers [2, 4) with first event 0.
  std::stable_sort(g.order.begin(), g.order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::tie(ev[a].node, ev[a].freq_bucket) < std::tie(ev[b].node, ev[b].freq_bucket);
  });
  // The inner loop advances `i`. The head event always matches its own key, so each turn consumes
  // at least one event and the loop ends.
  for (std::uint32_t i = 0; i < g.order.size();) {
    Group grp;
    const GoneEvent& head = ev[g.order[i]];
    grp.node = head.node;
    grp.bucket = head.freq_bucket;
    grp.begin = i;
    grp.first_event = g.order[i];
    for (; i < g.order.size() && ev[g.order[i]].node == grp.node &&
           ev[g.order[i]].freq_bucket == grp.bucket;
         ++i) {
      const GoneEvent& e = ev[g.order[i]];
      grp.hours |= 1u << e.hour_idx;
      // An event that is neither a return nor a disappearance raises no count, but it still marks
      // its hour and belongs to the group's range. The last_* fields are overwritten on each match
      // and so end at the newest event.
      if (e.returned) {
        ++grp.returned;
        grp.returned_absent += e.absent_sec;
        grp.last_returned = g.order[i];
      } else if (e.type == disappeared) {
        ++grp.disappeared;
        grp.last_disappeared = g.order[i];
      }
    }
    grp.end = i;
    g.list.push_back(grp);
  }
  return g;
}

// Copies the last kGoneTimelineLength events of a group into the document's timelines.
void attach_timeline(GoneDocument& doc, const Groups& g, const Group* grp, PresenceItem& item) {
  // The begin is set even without a group, so an item with no events still points to a valid
  // position. The entries of one item must be appended together, since it refers to them by begin
  // and length.
  item.timeline_begin = static_cast<std::uint32_t>(doc.timelines.size());
  if (!grp) return;
  // Counts back from the end of the run, so the newest events are kept, still oldest first. The
  // limit has to fit the 8-bit length stored below.
  const std::uint32_t n = std::min<std::uint32_t>(grp->end - grp->begin, kGoneTimelineLength);
  for (std::uint32_t i = grp->end - n; i < grp->end; ++i) {
    const GoneEvent& e = doc.events[g.order[i]];
    doc.timelines.push_back(GoneTimelineEntry{e.event_epoch, e.absent_sec, e.type});
  }
  item.timeline_len = static_cast<std::uint8_t>(n);
  item.event_hours = grp->hours;
}

// The fields an item takes from a live signals row.
void fill_from_live(GoneDocument& doc, const LiveSignal& s, PresenceItem& it) {
  it.id = s.id;
  it.node = doc.symbols.intern(s.node_id);
  it.freq_mhz = round_to(s.freq_mhz, 6);
  // Copied from the row instead of being derived from the rounded frequency, so it matches the
  // bucket used to look up groups.
  it.freq_bucket = s.freq_bucket;
  it.band = doc.symbols.intern(s.band);
  it.subband = doc.symbols.intern(s.subband);
  it.power_db = round_to(s.power_db, 2);
  it.avg_power_db = round_to(s.avg_power_db, 2);
  it.peak_power_db = round_to(s.peak_power_db, 2);
  it.snr_db = round_to(s.snr_db, 2);
  it.bandwidth_khz = round_to(s.bandwidth_khz, 1);
  it.hits = s.hits;
  it.match_tag = doc.symbols.intern(s.match_tag);
  it.lat = s.lat;
  it.lon = s.lon;
  it.last_seen = s.last_seen;
}

// The completed sweep of each node: the ingest's in-memory number, else the stored sweep
// number minus 1 (at least 0).
struct CompletedSweeps {
  std::map<std::string, std::int64_t> memory;
  std::map<std::string, std::int64_t, std::less<>> stored;
  // The in-memory number wins whenever the node has one, even if the stored number is higher. A
  // stored sweep 8 means sweep 7 is complete; a node found in neither map gives 0, which missed()
  // takes as unknown.
  std::int64_t of(const std::string& node) const {
    if (auto it = memory.find(node); it != memory.end()) return it->second;
    auto it = stored.find(node);
    return it == stored.end() ? 0 : std::max<std::int64_t>(0, it->second - 1);
  }
  // With 10 completed sweeps and k = 3, a signal last heard in sweep 7 is missed (10 - 7 = 3), one
  // from sweep 8 is not. A zero or negative number on either side never counts as missed.
  bool missed(const std::string& node, std::int64_t sweep, int k) const {
    const std::int64_t completed = of(node);
    return sweep > 0 && completed > 0 && completed - sweep >= k;
  }
};

// The fixed four decimals define how a frequency is searched: 100.5 becomes "100.5000", so typing
// "100.5" finds it.
std::string freq4(double f) { return fmt::format("{:.4f}", f); }

// `search` must already be lower case. The parts are joined by spaces, so a search text can also
// span two neighbouring fields. An empty search matches everything.
bool line_matches(const std::string& search, std::initializer_list<std::string_view> parts) {
  if (search.empty()) return true;
  std::string line;
  for (std::string_view p : parts) {
    if (!line.empty()) line += ' ';
    line.append(p);
  }
  return to_lower(line).find(search) != std::string::npos;
}

// Per node id: 24 disappeared and 24 returned counts.
using HourlyCounts =
    std::map<std::string, std::pair<std::array<std::int64_t, 24>, std::array<std::int64_t, 24>>,
             std::less<>>;

}  // namespace

// Built from the normalized request, so "1-1000" and " 1-1000 MHz " give the same key. `now_ep`
// enters only through the window it resolves to.
std::string gone_request_key(const GoneParams& params, double now_ep) {
  const Request r = normalize(params, now_ep);
  std::string key;
  for (std::string_view part :
       {std::string_view(r.window.window_date), std::string_view(r.view_mode),
        std::string_view(r.chart_sort), std::string_view(r.search), std::string_view(r.sort_by),
        std::string_view(r.sort_dir)}) {
    key.append(part).push_back('\x1f');
  }
  key += fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f", r.window.tz_offset_min, r.hour,
                     r.include_offline, r.all_time, r.for_report, r.filter.node ? 1 : 0);
  key.append(r.filter.node.value_or("")).push_back('\x1f');
  key.append(r.filter.band.value_or(""));
  return key;
}

// Events are grouped by node and bucket, the groups and the live signals become doc.items, and the
// lists are then selected from those. The lists hold positions in doc.items or doc.events, so
// neither vector may be reordered after the positions are taken.
std::shared_ptr<const GoneDocument> compute_gone_document(storage::SignalDatabase& db,
                                                          const GoneParams& params, double now_ep) {
  const Request r = normalize(params, now_ep);
  auto doc_ptr = std::make_shared<GoneDocument>();
  GoneDocument& doc = *doc_ptr;
  doc.window = r.window;
  doc.view_mode = r.view_mode;
  doc.chart_sort = r.chart_sort;
  doc.all_time = r.all_time;
  doc.include_offline = r.include_offline;
  doc.for_report = r.for_report;
  doc.gone_after_sweeps = db.gone_after_sweeps();
  doc.gone_min_sec = db.gone_min_sec();
  doc.hour_idx = params.hour_idx;
  const int k = db.gone_after_sweeps();
  const bool isolate = ingest::node_isolation_applies(db.node_timeout_sec(), r.include_offline);
  // Event types are compared by id, which works because the events are read into this document and
  // use its symbol table.
  const Id disappeared_type = doc.symbols.intern("DISAPPEARED");

  ingest::NodeHealthMap health;
  std::vector<gone_detail::NodeRow> nodes;
  HourlyCounts hourly;
  CompletedSweeps sweeps;
  Groups groups;
  {
    storage::Pool::Lease lease = db.acquire_conn();
    storage::Connection& conn = *lease;

    // 1. Nodes and events.
    health = ingest::get_node_health_map(conn, db.node_timeout_sec(), now_ep);
    nodes = gone_detail::read_nodes(conn);
    sweeps.memory = db.node_completed_sweeps();
    for (const auto& n : nodes) {
      sweeps.stored[n.node_id] = n.last_sweep_id;
      // The bare access creates an entry with zero counts, so a node without events is present as
      // well.
      hourly[n.node_id];
    }
    // Only the interactive mode limits how many events are read; a report takes the whole window.
    gone_detail::read_window_events(
        conn, r.window, r.filter,
        r.for_report ? std::nullopt : std::optional<std::size_t>(kGoneUiEventReadLimit), doc);
    // Must happen before counting and grouping: the groups store positions in doc.events, which a
    // later erase would shift. Events of nodes without a health record stay.
    if (isolate) {
      std::erase_if(doc.events, [&](const GoneEvent& e) {
        auto h = health.find(doc.text(e.node));
        return h != health.end() && !h->second.online;
      });
    }
    for (const GoneEvent& e : doc.events) {
      // A node that is missing from the nodes table gets its counters here on its first event.
      auto& counts = hourly[doc.text(e.node)];
      if (e.returned) {
        ++counts.second[e.hour_idx];
        ++doc.return_events;
      } else if (e.type == disappeared_type) {
        ++counts.first[e.hour_idx];
        ++doc.disappear_events;
      }
    }
    // From here on doc.events may only grow at the end, because the groups refer to its elements
    // by position.
    groups = group_events(doc, disappeared_type);

    // 2. Signals missing now.
    gone_detail::MissingNowQuery q;
    q.window = &r.window;
    q.filter = r.filter;
    q.gone_after_sweeps = k;
    q.gone_min_sec = db.gone_min_sec();
    q.all_time = r.all_time;
    q.online_only = isolate;
    q.node_timeout_sec = db.node_timeout_sec();
    q.now_ep = now_ep;
    gone_detail::read_missing_now(conn, q, [&](LiveSignal&& s) {
      // A row from the query is listed only if the signal has faded or its node has completed at
      // least k sweeps since it was last heard.
      if (!s.faded() && !sweeps.missed(s.node_id, s.last_sweep_id, k)) return;
      PresenceItem it;
      fill_from_live(doc, s, it);
      it.still_gone = true;
      it.last_seen_epoch = s.last_seen_epoch.value_or(0.0);
      // Without a first-seen time the last-seen time is used, which makes the pass duration 0.
      it.first_seen_epoch = s.first_seen_epoch.value_or(it.last_seen_epoch);
      it.pass_duration_sec = round_to(std::max(0.0, it.last_seen_epoch - it.first_seen_epoch), 1);
      // A last-seen time later than the reference time, for example from clock differences between
      // machines, gives 0 and not a negative absence.
      const double gone_for = std::max(0.0, now_ep - it.last_seen_epoch);
      it.gone_for_sec = round_to(gone_for, 1);
      Group* grp = groups.find(it.node, it.freq_bucket);
      // At least 1, because the signal is missing now even when no disappearance was read among
      // the window's events.
      it.disappear_count = std::max<std::int64_t>(1, grp ? grp->disappeared : 0);
      it.return_count = grp ? grp->returned : 0;
      it.last_returned_epoch =
          grp && grp->last_returned ? doc.events[*grp->last_returned].event_epoch : 0.0;
      // Finished absences plus the current one: returns after 120 s and 60 s and a present gap of
      // 300 s give 480 s.
      it.total_absent_sec = round_to((grp ? grp->returned_absent : 0.0) + gone_for, 1);
      it.hour_idx =
          r.window.contains(it.last_seen_epoch) ? r.window.hour_index(it.last_seen_epoch) : -1;
      // A signal without a group has no event in the hourly counts, so its disappearance is added
      // here. With a group the events were counted above and adding would count twice. Only the
      // hourly figure changes, not doc.disappear_events.
      if (!grp && it.hour_idx >= 0) ++hourly[s.node_id].first[it.hour_idx];
      if (grp) grp->has_item = true;
      attach_timeline(doc, groups, grp, it);
      doc.items.push_back(std::move(it));
    });

    // 3. Signals that disappeared during the window and are not listed yet, in the order in
    // which their keys first occurred among the events.
    std::vector<Group*> pending;
    // Groups that contain only returns get no item; their events still appear in the log.
    for (Group& grp : groups.list) {
      if (grp.disappeared > 0 && !grp.has_item) pending.push_back(&grp);
    }
    // Each event belongs to one group, so first_event differs between groups and the order is
    // unambiguous without a stable sort.
    std::sort(pending.begin(), pending.end(),
              [](const Group* a, const Group* b) { return a->first_event < b->first_event; });
    // Collecting the buckets per node allows one read per node instead of one per signal.
    std::map<Id, std::vector<std::int64_t>> buckets_by_node;
    for (const Group* grp : pending) buckets_by_node[grp->node].push_back(grp->bucket);
    std::map<std::pair<Id, std::int64_t>, LiveSignal> live;
    for (const auto& [node, buckets] : buckets_by_node) {
      for (LiveSignal& s : gone_detail::read_live_signals(conn, doc.text(node), buckets)) {
        // emplace keeps the first row when two live rows share a node and bucket; later ones are
        // ignored.
        live.emplace(std::make_pair(node, s.freq_bucket), std::move(s));
      }
    }
    std::vector<std::int64_t> detail_ids;
    for (const Group* grp : pending) {
      // Details are fetched only where no live row can supply the power figures. last_disappeared
      // has a value here because pending groups have at least one disappearance.
      if (!live.contains({grp->node, grp->bucket})) {
        detail_ids.push_back(doc.events[*grp->last_disappeared].id);
      }
    }
    std::map<std::int64_t, gone_detail::EventDetails> details;
    for (const auto& d : gone_detail::read_event_details(conn, detail_ids)) details[d.id] = d;

    for (Group* grp : pending) {
      const GoneEvent& dis = doc.events[*grp->last_disappeared];
      auto lv = live.find({grp->node, grp->bucket});
      const LiveSignal* s = lv == live.end() ? nullptr : &lv->second;
      PresenceItem it;
      if (s) {
        fill_from_live(doc, *s, it);
        it.node = grp->node;
        it.still_gone = s->faded() || sweeps.missed(s->node_id, s->last_sweep_id, k);
        // Taken from the disappearance event, because the live row's time moves on once the signal
        // is heard again.
        it.last_seen_epoch = dis.last_seen_epoch;
        it.first_seen_epoch = s->first_seen_epoch.value_or(it.last_seen_epoch);
        it.pass_duration_sec = round_to(std::max(0.0, it.last_seen_epoch - it.first_seen_epoch), 1);
      } else {
        it.node = grp->node;
        it.freq_mhz = round_to(dis.freq_mhz, 6);
        it.freq_bucket = grp->bucket;
        it.band = dis.band;
        it.subband = dis.subband;
        it.match_tag = dis.match_tag;
        auto d = details.find(dis.id);
        if (d != details.end()) {
          it.power_db = round_to(d->second.power_db, 2);
          it.avg_power_db = round_to(d->second.avg_power_db, 2);
          it.peak_power_db = round_to(d->second.peak_power_db, 2);
          it.hits = d->second.hits;
        }
        it.last_seen_epoch = dis.last_seen_epoch;
        it.last_seen = r.window.local_24h(dis.last_seen_epoch);
        // With only the event to go by, first seen is set equal to last seen.
        it.first_seen_epoch = it.last_seen_epoch;
      }
      const GoneEvent* ret = grp->last_returned ? &doc.events[*grp->last_returned] : nullptr;
      // For a signal still missing this is the running absence. For one that came back it is the
      // length of the latest absence, or 0 when no return event was read.
      it.gone_for_sec = it.still_gone ? round_to(std::max(0.0, now_ep - it.last_seen_epoch), 1)
                                      : (ret ? ret->absent_sec : 0.0);
      it.disappear_count = grp->disappeared;
      it.return_count = grp->returned;
      // Prefers the latest return event. Without one, the live row's last-seen time stands in, and
      // 0 means that neither exists.
      it.last_returned_epoch =
          ret ? ret->event_epoch : (s ? s->last_seen_epoch.value_or(0.0) : 0.0);
      it.total_absent_sec = round_to(grp->returned_absent, 1);
      it.hour_idx = dis.hour_idx;
      grp->has_item = true;
      attach_timeline(doc, groups, grp, it);
      doc.items.push_back(std::move(it));
    }
  }

  // 4. Totals.
  for (const PresenceItem& it : doc.items)
    (it.still_gone ? doc.still_gone_count : doc.returned_count)++;

  // 5. Presence table (report mode only; UI mode answers an empty list).
  if (r.for_report) {
    for (std::uint32_t i = 0; i < doc.items.size(); ++i) {
      const PresenceItem& it = doc.items[i];
      if (!r.presence_view && !it.still_gone) continue;
      // An item passes if its own hour matches or if one of its events fell in that hour. With
      // event_hours 40 (hours 3 and 5), hour 5 passes since 40 & 32 is not zero, while hour 4
      // tests bit 16 and fails.
      if (r.hour >= 0 && it.hour_idx != r.hour && !(it.event_hours & (1u << r.hour))) continue;
      if (!line_matches(r.search, {freq4(it.freq_mhz), doc.text(it.node), doc.text(it.band),
                                   doc.text(it.subband), doc.text(it.match_tag),
                                   it.still_gone ? "STILL GONE" : "RETURNED"})) {
        continue;
      }
      doc.signals.push_back(i);
    }
    gone_detail::sort_presence_table(doc, doc.signals, r.sort_by, r.sort_dir);
  }

  // 6. Per-node records.
  std::vector<std::string> node_list;
  for (const auto& n : nodes) node_list.push_back(n.node_id);
  std::sort(node_list.begin(), node_list.end());
  node_list.erase(std::unique(node_list.begin(), node_list.end()), node_list.end());
  // Copied before the nodes of the items are added and before the node filter applies, so
  // doc.nodes lists just the ids of the nodes table.
  doc.nodes = node_list;
  for (const PresenceItem& it : doc.items) node_list.push_back(doc.text(it.node));
  std::sort(node_list.begin(), node_list.end());
  node_list.erase(std::unique(node_list.begin(), node_list.end()), node_list.end());
  if (r.filter.node) {
    // The list was sorted just above, as the binary search requires. A filter naming an unknown
    // node leaves the list empty, and no per-node record is produced.
    const bool known = std::binary_search(node_list.begin(), node_list.end(), *r.filter.node);
    node_list.clear();
    if (known) node_list.push_back(*r.filter.node);
  }
  std::vector<std::array<std::int64_t, 24>> online;
  {
    // The first connection was given back at the end of its block, so this request does not hold
    // two at once.
    storage::Pool::Lease lease = db.acquire_conn();
    online = gone_detail::read_hourly_online(*lease, r.window, r.filter, node_list);
  }
  std::map<Id, std::vector<std::uint32_t>> items_by_node;
  for (std::uint32_t i = 0; i < doc.items.size(); ++i)
    items_by_node[doc.items[i].node].push_back(i);
  for (std::size_t n = 0; n < node_list.size(); ++n) {
    GoneNodeRecord rec;
    rec.node_id = node_list[n];
    auto h = health.find(rec.node_id);
    rec.online = h == health.end() || h->second.online;
    // `online` runs parallel to node_list, so the list must not change between the read and this
    // loop.
    rec.hourly_online = online[n];
    if (auto c = hourly.find(rec.node_id); c != hourly.end()) {
      rec.hourly_disappeared = c->second.first;
      rec.hourly_returned = c->second.second;
    }
    std::vector<std::uint32_t> gone;
    auto mine = items_by_node.find(doc.symbols.intern(rec.node_id));
    if (mine != items_by_node.end()) {
      for (std::uint32_t i : mine->second) {
        ++rec.total_count;
        if (doc.items[i].still_gone) {
          ++rec.still_gone_count;
          gone.push_back(i);
        } else {
          ++rec.returned_count;
        }
      }
    }
    // Both lists start from the same full set of missing items and are cut down by different
    // rules, so the first takes a copy before the second takes over the original.
    rec.longest_missing = gone;
    gone_detail::keep_longest_missing(doc, rec.longest_missing);
    rec.chart_sample = std::move(gone);
    gone_detail::keep_chart_sample(doc, rec.chart_sample, r.chart_sort);
    doc.per_node.push_back(std::move(rec));
  }

  // 7. Event log: kept events key by key (keys in order of first occurrence, each oldest
  // first), then one synthesized OFF line for every STILL GONE item without one.
  std::vector<const Group*> key_order;
  key_order.reserve(groups.list.size());
  // These pointers lead into groups.list and end their use before `groups` is replaced below.
  for (const Group& grp : groups.list) key_order.push_back(&grp);
  std::sort(key_order.begin(), key_order.end(),
            [](const Group* a, const Group* b) { return a->first_event < b->first_event; });
  std::vector<std::pair<Id, double>> off_lines;  // (node, frequency to 4 decimals) of OFF lines
  for (const Group* grp : key_order) {
    for (std::uint32_t i = grp->begin; i < grp->end; ++i) {
      const std::uint32_t idx = groups.order[i];
      const GoneEvent& e = doc.events[idx];
      if (r.hour >= 0 && e.hour_idx != r.hour) continue;
      if (!line_matches(r.search, {freq4(e.freq_mhz), doc.text(e.node), doc.text(e.band),
                                   doc.text(e.match_tag), e.returned ? "ON" : "OFF"})) {
        continue;
      }
      doc.event_log.push_back(idx);
      // Only lines that passed the filters are noted. Four decimals match the frequency as it is
      // searched, so 100.12341 and 100.12344 count as the same line.
      if (!e.returned) off_lines.emplace_back(e.node, round_to(e.freq_mhz, 4));
    }
  }
  // Frees the grouping memory before the log is extended. All Group pointers, including those in
  // key_order, are invalid from here on.
  groups = Groups();
  std::sort(off_lines.begin(), off_lines.end());
  off_lines.erase(std::unique(off_lines.begin(), off_lines.end()), off_lines.end());
  std::set<std::pair<Id, double>> synthesized;
  for (const PresenceItem& it : doc.items) {
    if (!it.still_gone || (r.hour >= 0 && it.hour_idx != r.hour)) continue;
    const auto pair = std::make_pair(it.node, round_to(it.freq_mhz, 4));
    // `off_lines` covers events already in the log and `synthesized` covers lines added by this
    // loop, so two items that agree in node and rounded frequency add only one.
    if (std::binary_search(off_lines.begin(), off_lines.end(), pair) ||
        synthesized.contains(pair)) {
      continue;
    }
    if (!line_matches(r.search, {freq4(it.freq_mhz), doc.text(it.node), doc.text(it.band),
                                 doc.text(it.match_tag), "off"})) {
      continue;
    }
    GoneEvent e;
    // No event time exists for such a line, so the time the signal was last seen places it in the
    // log.
    e.event_epoch = e.last_seen_epoch = it.last_seen_epoch;
    e.freq_mhz = it.freq_mhz;
    e.freq_bucket = it.freq_bucket;
    e.node = it.node;
    e.band = it.band;
    e.subband = it.subband;
    e.match_tag = it.match_tag;
    e.type = disappeared_type;
    e.hour_idx = static_cast<std::int8_t>(it.hour_idx);
    // The position is taken before the push and so names the new element. Growing the vector may
    // move its elements, but positions stay valid.
    doc.event_log.push_back(static_cast<std::uint32_t>(doc.events.size()));
    doc.events.push_back(e);
    synthesized.insert(pair);
  }
  // The operands are swapped to sort newest first. At equal times returns precede disappearances,
  // then higher frequencies come first; full ties keep their earlier order.
  std::stable_sort(doc.event_log.begin(), doc.event_log.end(),
                   [&](std::uint32_t a, std::uint32_t b) {
                     const GoneEvent& x = doc.events[a];
                     const GoneEvent& y = doc.events[b];
                     return std::make_tuple(y.event_epoch, y.returned ? 1 : 0, y.freq_mhz) <
                            std::make_tuple(x.event_epoch, x.returned ? 1 : 0, x.freq_mhz);
                   });

  // 8. Currently off.
  for (std::uint32_t i = 0; i < doc.items.size(); ++i) {
    const PresenceItem& it = doc.items[i];
    // Compares only the item's own hour, unlike the presence table, which also accepts hours of
    // its events.
    if (!it.still_gone || (r.hour >= 0 && it.hour_idx != r.hour)) continue;
    if (!line_matches(r.search, {freq4(it.freq_mhz), doc.text(it.node), doc.text(it.band),
                                 doc.text(it.subband), doc.text(it.match_tag), "off", "gone"})) {
      continue;
    }
    doc.currently_off.push_back(i);
  }
  gone_detail::sort_currently_off(doc, doc.currently_off, r.sort_by, r.sort_dir);

  // 9. Counts before the caps of UI mode.
  doc.count = static_cast<std::int64_t>(doc.currently_off.size());
  if (!r.for_report) {
    // The log is sorted newest first, so the cut drops its oldest lines. The events themselves
    // stay in doc.events.
    if (doc.event_log.size() > kGoneUiListCap) doc.event_log.resize(kGoneUiListCap);
    if (doc.currently_off.size() > kGoneUiListCap) doc.currently_off.resize(kGoneUiListCap);
  }
  doc.generated_at = utc_now_iso();
  doc.generated_24h = r.window.local_24h(now_ep);
  return doc_ptr;
}

}  // namespace quellor::analytics
