#include "ingest/ingest.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/rounding.hpp"
#include "common/row_readers.hpp"
#include "common/text.hpp"
#include "ingest/ingest_sql.hpp"
#include "ingest/merge.hpp"
#include "ingest/payload.hpp"
#include "ingest/sweep_tracking.hpp"
#include "server/constants.hpp"

namespace quellor::ingest {

using storage::Connection;
using storage::Params;
using storage::Value;

Json IngestResult::to_json() const {
  return Json{{"processed", processed},
              {"coalesced", coalesced},
              {"skipped_invalid", skipped_invalid},
              {"elapsed_ms", elapsed_ms},
              {"records_per_sec", records_per_sec}};
}

namespace {

// Pads an IN list to one of a few sizes so that the number of distinct statement texts (each
// prepared once per connection) stays small; the padding repeats the first bucket.
std::size_t padded_size(std::size_t n) {
  for (std::size_t s : {8u, 50u, 400u}) {
    if (n <= s) return s;
  }
  return n;
}

std::string in_list_query(std::size_t n) {
  std::string sql =
      "SELECT freq_bucket, power_db, last_sweep_id, status, last_seen, last_seen_epoch "
      "FROM signals WHERE node_id = ? AND freq_bucket IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
  sql += ")";
  return sql;
}

// Reads the stored state of the node's batch buckets, 400 buckets per query.
void read_prior_state(Connection& conn, const std::string& node_id,
                      const std::vector<std::int64_t>& buckets, const std::string& now_iso,
                      double now_ep, std::unordered_map<std::int64_t, PriorState>& out) {
  for (std::size_t start = 0; start < buckets.size(); start += PRIOR_STATE_BUCKETS_PER_QUERY) {
    std::size_t n = std::min(PRIOR_STATE_BUCKETS_PER_QUERY, buckets.size() - start);
    std::size_t padded = padded_size(n);
    Params params;
    params.reserve(padded + 1);
    params.emplace_back(node_id);
    for (std::size_t i = 0; i < padded; ++i) {
      params.emplace_back(buckets[start + (i < n ? i : 0)]);
    }
    auto res = conn.execute(in_list_query(padded), params);
    for (const auto& row : res.rows) {
      PriorState p;
      p.power_db = row_float(row, "power_db", -85.0);
      p.sweep = row_int(row, "last_sweep_id", 0);
      const Value& st = row.get("status");
      p.status = st.is_text() ? to_upper(st.text()) : std::string("ACTIVE");
      const Value& ls = row.get("last_seen");
      p.last_seen = (ls.is_text() && !ls.text().empty()) ? ls.text() : now_iso;
      p.last_seen_epoch = row_float(row, "last_seen_epoch", now_ep);
      out[row_int(row, "freq_bucket", 0)] = std::move(p);
    }
  }
}

Params upsert_row(const MergedRecord& m, std::int64_t sort_order, std::int64_t sweep) {
  const NormalizedRecord& r = m.rec;
  return Params{sort_order,
                r.freq_mhz,
                r.freq_bucket,
                std::string(r.band),
                std::string(r.subband),
                r.power_db,
                r.prev_power_db,
                m.batch_avg(),
                r.peak_power_db,
                r.min_power_db,
                r.noise_floor_db,
                r.snr_db,
                r.bandwidth_khz,
                r.hits,
                r.match_tag,
                r.match_ref,
                r.match_sim,
                r.signal_type,
                r.rf_diag,
                r.signature_hash,
                r.status,
                r.node_id,
                Value(r.lat),
                Value(r.lon),
                r.alt,
                r.gps_mode,
                r.first_seen,
                r.last_seen,
                r.first_seen_epoch,
                r.last_seen_epoch,
                r.last_pass > 0 ? r.last_pass : sweep};
}

void insert_batched(Connection& conn, std::string_view sql, std::vector<Params>& rows) {
  for (std::size_t start = 0; start < rows.size(); start += WRITE_BATCH_ROWS) {
    std::size_t end = std::min(rows.size(), start + WRITE_BATCH_ROWS);
    std::vector<Params> chunk(std::make_move_iterator(rows.begin() + static_cast<long>(start)),
                              std::make_move_iterator(rows.begin() + static_cast<long>(end)));
    conn.execute_many(sql, chunk);
  }
}

struct Batch {
  IngestPayload payload;
  MergedBatch merged;
  std::string now_iso;
  double now_ep = 0.0;
};

// The transaction body (write lock held, transaction open on `conn`).
void run_transaction(Connection& conn, storage::SignalDatabase& db, const Json& raw_payload,
                     const Batch& b, const IngestHooks& hooks) {
  const bool mysql = db.is_mysql();
  const IngestPayload& p = b.payload;
  SweepInputs in;
  in.explicit_sweep = p.sweep_id;
  in.sweep_complete = p.sweep_complete;
  in.now_ep = b.now_ep;
  in.now_iso = b.now_iso;
  in.gone_after_sweeps = db.gone_after_sweeps();
  in.gone_min_sec = db.gone_min_sec();
  EventRows presence;

  // 1. The node object.
  if (p.node) {
    NodeReport node = read_node_report(*p.node, p.node_id);
    conn.execute(sql::node_upsert_with_meta(mysql),
                 {node.node_id, Value(node.lat), Value(node.lon), node.alt, node.gps_mode,
                  node.status, b.now_iso, dump_json(*p.node)});
    conn.execute(sql::kNodeHeartbeatOnly, {b.now_ep, node.node_id});
  }

  const auto& merged = b.merged.records();
  // 2. A sweep with nothing heard.
  if (merged.empty()) {
    if (p.explicit_sweep_list && !p.node_id.empty() && !p.has_node_key) {
      advance_empty_sweep(conn, db, p.node_id, in, presence);
      insert_batched(conn, sql::kInsertPresenceEvent, presence);
    }
    return;
  }

  // 3.1 Node rows, from each node's last merged record; nodes in order of first occurrence.
  std::vector<std::string> nodes;
  std::map<std::string, std::vector<const MergedRecord*>> by_node;
  std::map<std::string, const MergedRecord*> last_of_node;
  for (const auto& m : merged) {
    auto& list = by_node[m.rec.node_id];
    if (list.empty()) nodes.push_back(m.rec.node_id);
    list.push_back(&m);
    last_of_node[m.rec.node_id] = &m;
  }
  for (const auto& node : nodes) {
    const NormalizedRecord& r = last_of_node[node]->rec;
    conn.execute(sql::node_upsert_plain(mysql),
                 {node, Value(r.lat), Value(r.lon), r.alt, r.gps_mode, r.last_seen});
  }
  // 3.2 Sweep numbers.
  std::map<std::string, NodeSweep> sweeps;
  for (const auto& node : nodes) {
    sweeps[node] = advance_node_sweep(conn, db, node, by_node[node], in);
  }
  // 3.3 Next sort order.
  std::int64_t next_order = 1;
  {
    auto res = conn.execute(sql::kNextSortOrder);
    if (!res.rows.empty()) next_order = std::max<std::int64_t>(1, row_int(res.rows[0], "next_order", 1));
  }
  // 3.4 Prior state of the batch's signals.
  std::map<std::string, std::unordered_map<std::int64_t, PriorState>> prior;
  for (const auto& node : nodes) {
    std::vector<std::int64_t> buckets;
    buckets.reserve(by_node[node].size());
    for (const MergedRecord* m : by_node[node]) buckets.push_back(m->rec.freq_bucket);
    read_prior_state(conn, node, buckets, b.now_iso, b.now_ep, prior[node]);
  }
  // 3.5 Upserts in chunks, deciding change and presence events on the way.
  std::vector<Params> changes;
  const std::string_view upsert_sql = sql::signal_upsert(mysql);
  std::vector<Params> chunk;
  chunk.reserve(std::min(merged.size(), WRITE_BATCH_ROWS));
  std::size_t chunk_index = 0;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const MergedRecord& m = merged[i];
    const NormalizedRecord& r = m.rec;
    const NodeSweep& node = sweeps[r.node_id];
    chunk.push_back(upsert_row(m, next_order + static_cast<std::int64_t>(i), node.new_sweep));
    auto& node_prior = prior[r.node_id];
    auto it = node_prior.find(r.freq_bucket);
    const bool existed = it != node_prior.end();
    double reference = existed ? it->second.power_db : r.prev_power_db;
    double delta = round_to(r.power_db - reference, 2);
    if (!existed || std::fabs(delta) >= TREND_EPSILON) {
      changes.push_back(Params{r.node_id, r.freq_mhz, r.freq_bucket, std::string(r.band),
                               std::string(r.subband), r.match_tag, round_to(reference, 2),
                               r.power_db, delta, round_to(std::fabs(delta), 2), r.hits,
                               r.last_seen, r.last_seen_epoch});
    }
    if (existed) collect_record_transitions(m, it->second, node, in, presence);
    if (chunk.size() == WRITE_BATCH_ROWS || i + 1 == merged.size()) {
      conn.execute_many(upsert_sql, chunk);
      chunk.clear();
      if (hooks.after_upsert_chunk) hooks.after_upsert_chunk(chunk_index);
      ++chunk_index;
    }
  }
  // 3.6 Change events.
  insert_batched(conn, sql::kInsertChangeEvent, changes);
  // 3.7 Completed-sweep DISAPPEARED events, node by node.
  for (const auto& node : nodes) {
    const NodeSweep& s = sweeps[node];
    collect_completed_sweep_disappeared(conn, node, s.prev_completed, s.new_completed, in,
                                        presence);
  }
  // 3.8 Presence events.
  insert_batched(conn, sql::kInsertPresenceEvent, presence);
  (void)raw_payload;
}

// The in-memory sweep maps of the nodes a batch touches, to put back when it fails.
struct SweepMapsBackup {
  std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::optional<double>>> saved;
  void save(const storage::SignalDatabase& db, const std::string& node) {
    saved.emplace_back(node, db.node_completed_sweep(node), db.node_freq_progress(node));
  }
  void restore(storage::SignalDatabase& db) const {
    for (const auto& [node, completed, progress] : saved) {
      db.restore_node_sweep_state(node, completed, progress);
    }
  }
};

}  // namespace

IngestResult ingest(storage::SignalDatabase& db, const Json& payload, const IngestHooks& hooks) {
  const auto started = std::chrono::steady_clock::now();
  Batch b;
  b.now_ep = now_epoch();
  b.now_iso = epoch_to_iso(b.now_ep);
  b.payload = resolve_payload(payload);
  IngestResult result;
  if (b.payload.shape == PayloadShape::kEmpty) return result;

  NormalizeCounts counts = normalize_payload(
      b.payload, b.now_iso, b.now_ep, [&](NormalizedRecord&& r) { b.merged.add(std::move(r)); });
  result.processed = counts.processed;
  result.skipped_invalid = counts.skipped_invalid;
  result.coalesced = static_cast<std::int64_t>(b.merged.size());

  SweepMapsBackup backup;
  {
    std::vector<std::string> seen;
    auto note = [&](const std::string& node) {
      if (std::find(seen.begin(), seen.end(), node) == seen.end()) {
        seen.push_back(node);
        backup.save(db, node);
      }
    };
    note(b.payload.node_id);
    for (const auto& m : b.merged.records()) note(m.rec.node_id);
  }

  const int attempts = db.is_mysql() ? 2 : 1;
  for (int attempt = 1;; ++attempt) {
    try {
      db.write_txn([&](Connection& conn) { run_transaction(conn, db, payload, b, hooks); });
      break;
    } catch (const ClientBadRequestError&) {
      backup.restore(db);
      throw;
    } catch (const std::exception&) {
      backup.restore(db);
      if (attempt >= attempts) throw;
      db.close_all_connections();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  db.bump_db_version();

  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count();
  result.elapsed_ms = round_to(ms, 2);
  result.records_per_sec =
      round_to(static_cast<double>(result.processed) / std::max(ms / 1000.0, 0.00001), 1);
  db.record_ingest(result.processed, ms);
  return result;
}

}  // namespace quellor::ingest
