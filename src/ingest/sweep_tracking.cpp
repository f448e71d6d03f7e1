/*
 * Advances a node's sweep number batch by batch, works out which sweep is thereby completed, and
 * queues the disappearances and returns of its signals. Numbers sent by the node are used when
 * present; otherwise the sweep is estimated from the frequency progress. The result goes to the
 * nodes row and to state remembered by SignalDatabase, which the next batch reads back.
 * advance_empty_sweep() scans the completed window itself, while collect_record_transitions()
 * works from a NodeSweep and one record. Both event paths ask PresenceLog before queuing, so they
 * do not log the same disappearance twice in a row.
 */
#include "ingest/sweep_tracking.hpp"

#include <algorithm>
#include <cassert>

#include "common/rounding.hpp"
#include "storage/row_readers.hpp"
#include "common/text.hpp"
#include "ingest/ingest_sql.hpp"
#include "ingest/status_words.hpp"

namespace quellor::ingest {

using storage::Params;
using storage::Value;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  assert(a >= 0 && b >= 0);
  // Tested by subtraction, because a + b could overflow before a comparison.
  return a > MAX_SAFE_BIGINT - b ? MAX_SAFE_BIGINT : std::min(MAX_SAFE_BIGINT, a + b);
}

std::int64_t NodeSweep::record_sweep(const NormalizedRecord& r) const {
  return r.last_pass > 0 ? saturating_add(r.last_pass, pass_offset) : new_sweep;
}

namespace {

// The stored sweep number, within 0 ... MAX_SAFE_BIGINT whatever an older server stored.
std::int64_t stored_sweep(storage::Connection& conn, const std::string& node_id) {
  auto res = conn.execute(sql::kNodeSweep, {node_id});
  if (res.rows.empty()) return 0;
  return std::clamp<std::int64_t>(row_int(res.rows[0], "last_sweep_id", 0), 0, MAX_SAFE_BIGINT);
}

std::int64_t completed_before(const storage::SignalDatabase& db, const std::string& node_id,
                              std::int64_t cur) {
  auto mem = db.node_completed_sweep(node_id);
  // With nothing remembered, the sweep before the current one is taken as completed: cur 7 gives
  // 6, and cur 0 gives 0.
  return mem ? *mem : std::max<std::int64_t>(0, cur - 1);
}

// The offset for a node's own number `own` (> 0): the remembered one, or, when `own` carried
// on by it still falls more than the restart margin below the stored sweep `cur`, a new one
// that makes `own` the sweep after `cur`.
std::int64_t numbering_offset(storage::SignalDatabase& db, const std::string& node_id,
                              std::int64_t own, std::int64_t cur, const SweepInputs& in) {
  std::int64_t offset = db.node_pass_offset(node_id);
  const std::int64_t carried = saturating_add(own, offset);
  const std::int64_t margin =
      std::max<std::int64_t>(kNumberingRestartMargin, 2 * std::max(1, in.gone_after_sweeps));
  // With K = 3 the margin is max(10, 6) = 10. For cur 100 and offset 0, own 92 is only 8 behind
  // and keeps the offset. Own 4 is 96 behind and gets 100 - 4 + 1 = 97, so it becomes sweep 101
  // and a following 5 becomes 102.
  if (carried < cur && cur - carried > margin) {
    offset = cur - own + 1;  // own < cur here, so the offset is at least 2
    db.set_node_pass_offset(node_id, offset);
  }
  return offset;
}

void store_sweep(storage::Connection& conn, const NodeSweep& s, double now_ep) {
  if (s.new_sweep != s.cur) {
    conn.execute(sql::kNodeAdvance, {s.new_sweep, now_ep, now_ep, s.node_id});
  } else {
    conn.execute(sql::kNodeHeartbeat, {now_ep, s.node_id});
  }
}

// The order must match the positions PresenceLog::add() reads: node at 0, bucket at 2, event type
// at 6. collect_completed_sweep_disappeared() builds the same layout by hand, so a column change
// has to touch both.
Params presence_row(const NormalizedRecord& r, std::string_view type, double power, double avg,
                    double peak, std::int64_t hits, std::string_view event_at, double event_epoch,
                    std::string_view last_seen_at, double last_seen_epoch, double absent_sec) {
  return Params{r.node_id,
                r.freq_mhz,
                r.freq_bucket,
                std::string(r.band),
                std::string(r.subband),
                r.match_tag,
                std::string(type),
                power,
                avg,
                peak,
                hits,
                event_at,
                event_epoch,
                last_seen_at,
                last_seen_epoch,
                absent_sec};
}

}  // namespace

NodeSweep advance_node_sweep(storage::Connection& conn, storage::SignalDatabase& db,
                             const std::string& node_id,
                             const std::vector<const MergedRecord*>& recs, const SweepInputs& in) {
  NodeSweep s;
  s.node_id = node_id;
  s.cur = stored_sweep(conn, node_id);
  s.prev_completed = completed_before(db, node_id, s.cur);

  std::int64_t pass = 0;
  bool any_present = false;
  double lo = 0, hi = 0;
  bool first = true;
  for (const MergedRecord* m : recs) {
    // faded_pass counts too, so a batch of only faded records can still move the sweep.
    pass = std::max({pass, m->rec.last_pass, m->rec.faded_pass});
    if (!is_faded_status(m->rec.status)) any_present = true;
    if (first) {
      lo = hi = m->rec.freq_mhz;
      first = false;
    } else {
      lo = std::min(lo, m->rec.freq_mhz);
      hi = std::max(hi, m->rec.freq_mhz);
    }
  }
  // An explicit number outranks the pass numbers. 0 means the batch carries no number.
  const std::int64_t own = in.explicit_sweep ? *in.explicit_sweep : pass;
  s.pass_offset =
      own > 0 ? numbering_offset(db, node_id, own, s.cur, in) : db.node_pass_offset(node_id);
  if (own > 0) {
    // The maximum keeps a late flush from lowering the sweep: own 92 at cur 100 leaves it at 100.
    s.new_sweep = std::max(s.cur, saturating_add(own, s.pass_offset));
  } else if (any_present) {
    // Frequency wrap detection: a batch that starts more than 2 MHz above where the previous
    // one ended continues the sweep upward; anything else starts the next sweep.
    auto progress = db.node_freq_progress(node_id);
    // Without remembered progress there is nothing to continue, so a new sweep starts. With
    // progress at 440.0, a batch starting at 443.0 stays in the sweep and one starting at 441.5
    // opens the next.
    if (s.cur <= 0 || !progress) {
      s.new_sweep = std::max<std::int64_t>(1, saturating_add(s.cur, 1));
    } else if (lo > *progress + 2.0) {
      s.new_sweep = s.cur;
    } else {
      s.new_sweep = saturating_add(s.cur, 1);
    }
    // Replaces the progress even when hi is lower, so that after a wrap the next batch is compared
    // with the new sweep's position.
    db.set_node_freq_progress(node_id, hi);
  } else {
    // Faded records without numbers are no sign of tuning progress, so sweep and progress both
    // stay.
    s.new_sweep = s.cur;
  }

  // Without the explicit flag, a jump completes only the sweep being left: going from 7 to 10
  // completes 7, not 9. A node at cur 0 has no earlier sweep to complete.
  if (in.sweep_complete) {
    s.new_completed = s.new_sweep;
  } else if (s.new_sweep > s.cur && s.cur > 0) {
    s.new_completed = s.cur;  // the start of sweep n + 1 completes sweep n
  } else {
    s.new_completed = s.prev_completed;
  }
  db.set_node_completed_sweep(node_id, s.new_completed);
  store_sweep(conn, s, in.now_ep);
  return s;
}

NodeSweep advance_empty_sweep(storage::Connection& conn, storage::SignalDatabase& db,
                              const std::string& node_id, const SweepInputs& in, PresenceLog& log) {
  const bool mysql = db.is_mysql();
  // Comes first so that a node not heard before has a row when its sweep is read and advanced.
  conn.execute(sql::node_upsert_plain(mysql),
               {node_id, Value(), Value(), 0.0, std::string(DEFAULT_GPS_MODE), in.now_iso});
  NodeSweep s;
  s.node_id = node_id;
  s.cur = stored_sweep(conn, node_id);
  if (in.explicit_sweep) {
    s.pass_offset = numbering_offset(db, node_id, *in.explicit_sweep, s.cur, in);
    s.new_sweep = std::max(s.cur, saturating_add(*in.explicit_sweep, s.pass_offset));
  } else {
    s.pass_offset = db.node_pass_offset(node_id);
    s.new_sweep = saturating_add(s.cur, 1);
  }
  conn.execute(sql::kNodeAdvance, {s.new_sweep, in.now_ep, in.now_ep, node_id});
  // Must be read before set_node_completed_sweep() replaces it; otherwise both window ends would
  // coincide and no signal would be collected.
  s.prev_completed = completed_before(db, node_id, s.cur);
  s.new_completed = s.new_sweep;
  db.set_node_completed_sweep(node_id, s.new_completed);
  if (s.new_sweep > s.prev_completed && s.cur > 0) {
    collect_completed_sweep_disappeared(conn, node_id, s.prev_completed, s.new_completed, in, log);
  }
  return s;
}

void collect_completed_sweep_disappeared(storage::Connection& conn, const std::string& node_id,
                                         std::int64_t prev_completed, std::int64_t new_completed,
                                         const SweepInputs& in, PresenceLog& log) {
  const std::int64_t k = std::max(1, in.gone_after_sweeps);
  // With K = 3, a rise from 9 to 10 gives the window (6, 7]: a signal last heard in sweep 7 has
  // now missed 8, 9 and 10, while sweep 6 fell in the window before. Up to new_completed = K the
  // window is empty.
  const std::int64_t lo = std::max<std::int64_t>(0, prev_completed - k);
  const std::int64_t hi = new_completed - k;
  if (hi <= lo) return;
  std::vector<Params> found;
  conn.for_each_chunk(
      sql::kSweepWindowRows, {node_id, lo, hi}, 2000, [&](std::vector<storage::Row>& rows) {
        for (const auto& row : rows) {
          const Value& status_v = row.get("status");
          const std::string status = status_v.is_text() ? to_upper(status_v.text()) : "ACTIVE";
          if (is_faded_status(status)) continue;
          const Value& ls_epoch = row.get("last_seen_epoch");
          double last_epoch = row_float(row, "last_seen_epoch", in.now_ep);
          // With gone_min_sec at 60, a signal last heard 45 seconds ago is held back. A NULL epoch
          // reads as now_ep, so its age is 0 and it is held back too.
          if (in.gone_min_sec > 0 && !(in.now_ep - last_epoch >= in.gone_min_sec)) continue;
          const Value& ls_text = row.get("last_seen");
          std::string last_text = ls_text.is_text() ? ls_text.text() : in.now_iso;
          // Text and epoch must name the same moment, so a NULL epoch replaces even a stored text.
          if (ls_epoch.is_null()) last_text = in.now_iso;
          const Value& tag_v = row.get("match_tag");
          std::string tag = tag_v.is_text() && !tag_v.text().empty() ? tag_v.text() : "NEW";
          std::int64_t hits = row_int(row, "hits", 0);
          if (hits == 0) hits = 1;
          const Value& band = row.get("band");
          const Value& subband = row.get("subband");
          found.push_back(
              Params{node_id, row_float(row, "freq_mhz", 0.0), row_int(row, "freq_bucket", 0),
                     band.is_text() ? band.text() : std::string(),
                     subband.is_text() ? subband.text() : std::string(), tag,
                     std::string(kDisappeared), row_float(row, "power_db", 0.0),
                     row_float(row, "avg_power_db", 0.0), row_float(row, "peak_power_db", 0.0),
                     hits, in.now_iso, in.now_ep, last_text, last_epoch, 0.0});
        }
        return true;
      });
  // The log's queries run on the same connection, so they wait until the read is done.
  std::vector<std::int64_t> buckets;
  buckets.reserve(found.size());
  for (const Params& row : found) buckets.push_back(row[2].as_int().value_or(0));
  log.prefetch(node_id, buckets);
  for (Params& row : found) {
    // add() updates the log at once, so a bucket found twice is queued only once.
    if (!log.logged_missing(node_id, row[2].as_int().value_or(0))) log.add(std::move(row));
  }
}

void collect_record_transitions(const MergedRecord& m, const PriorState& old, const NodeSweep& node,
                                const SweepInputs& in, PresenceLog& log) {
  const NormalizedRecord& r = m.rec;
  const std::int64_t k = std::max(1, in.gone_after_sweeps);
  const std::int64_t completed = node.new_completed;
  const bool old_faded = is_faded_status(old.status);
  const bool now_faded = is_faded_status(r.status);
  // With K = 3 and completed sweep 10, a signal stored at sweep 7 is gone and one at 8 is not. A
  // sweep number of 0 cannot prove absence. The time test measures up to the record's own last
  // detection, not to now_ep.
  const bool was_gone =
      old_faded ||
      (completed > 0 && old.sweep > 0 && completed - old.sweep >= k &&
       (in.gone_min_sec <= 0 || r.last_seen_epoch - old.last_seen_epoch >= in.gone_min_sec));
  if (was_gone == now_faded) return;     // present and still present, or gone and still faded
  const std::string node_id(r.node_id);  // only for the few records that may log an event
  if (was_gone) {
    // A detection from a sweep that is itself gone by the rule (a late flush) is no return.
    if (completed > 0 && completed - node.record_sweep(r) >= k) return;
    if (!log.logged_missing(node_id, r.freq_bucket)) {
      // Queued before the RETURNED because the log takes the last add() as the signal's state.
      log.add(presence_row(r, kDisappeared, old.power_db, m.batch_avg(), r.peak_power_db, r.hits,
                           old.last_seen, old.last_seen_epoch, old.last_seen, old.last_seen_epoch,
                           0.0));
    }
    // Last detections at 1000.0 and 1090.256 give 90.26 seconds; a record older than the stored
    // detection gives 0.
    double absent = round_to(std::max(0.0, r.last_seen_epoch - old.last_seen_epoch), 2);
    log.add(presence_row(r, kReturned, r.power_db, m.batch_avg(), r.peak_power_db, r.hits,
                         r.last_seen, r.last_seen_epoch, old.last_seen, old.last_seen_epoch,
                         absent));
  } else {
    // The record reports fading for a signal that was not gone. If a DISAPPEARED is already its
    // latest event, another would break the alternation.
    if (log.logged_missing(node_id, r.freq_bucket)) return;
    log.add(presence_row(r, kDisappeared, r.power_db, m.batch_avg(), r.peak_power_db, r.hits,
                         r.last_seen, r.last_seen_epoch, old.last_seen, old.last_seen_epoch, 0.0));
  }
}

}  // namespace quellor::ingest
