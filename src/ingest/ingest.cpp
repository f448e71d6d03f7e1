#include "ingest/ingest.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/constants.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"
#include "ingest/ingest_sql.hpp"
#include "ingest/merge.hpp"
#include "ingest/payload.hpp"
#include "ingest/presence_log.hpp"
#include "ingest/sweep_tracking.hpp"
#include "storage/mariadb_connection.hpp"
#include "storage/mysql_batch.hpp"
#include "storage/row_readers.hpp"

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

// Reads the stored state of the node's batch buckets, 400 buckets per query.
void read_prior_state(Connection& conn, const std::string& node_id,
                      const std::vector<std::int64_t>& buckets, const std::string& now_iso,
                      double now_ep, std::unordered_map<std::int64_t, PriorState>& out) {
  for (std::size_t start = 0; start < buckets.size(); start += PRIOR_STATE_BUCKETS_PER_QUERY) {
    std::size_t n = std::min(PRIOR_STATE_BUCKETS_PER_QUERY, buckets.size() - start);
    std::size_t padded = sql::padded_in_size(n);
    Params params;
    params.reserve(padded + 1);
    params.emplace_back(node_id);
    for (std::size_t i = 0; i < padded; ++i) {
      params.emplace_back(buckets[start + (i < n ? i : 0)]);
    }
    auto res = conn.execute(sql::prior_state(padded), params);
    for (const auto& row : res.rows) {
      PriorState p;
      p.power_db = row_float(row, "power_db", -85.0);
      const Value& avg = row.get("avg_power_db");
      const Value& power = row.get("power_db");
      if (!avg.is_null()) {
        p.avg_base = row_float(row, "avg_power_db", 0.0);
      } else if (!power.is_null()) {
        p.avg_base = p.power_db;
      }
      p.hits = row_float(row, "hits", 1.0);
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

// The running average of a stored row after merging `m` into it: the stored average (else the
// stored power, else the batch's) weighted by the stored hits, and the batch average weighted
// by the batch's hits, rounded to 2 decimals.
double running_average(const PriorState& old, const MergedRecord& m) {
  const double batch = m.batch_avg();
  const double base = old.avg_base.value_or(batch);
  const double sum = base * std::max(1.0, old.hits) + batch * m.hits_sum;
  return round_to(sum / std::max(1.0, old.hits + m.hits_sum), 2);
}

// Fills `p` with the upsert parameters of `m`, reusing its values' text buffers: the 32 of the
// single-row statement, or with `batched` the 31 of the batched one, whose avg_power_db is the
// average the row takes (see sql::signal_upsert_rows). `old` is the stored state of the signal,
// null when it has no row yet.
void fill_upsert_row(Params& p, const MergedRecord& m, const PriorState* old,
                     std::int64_t sort_order, std::int64_t sweep, bool batched) {
  const NormalizedRecord& r = m.rec;
  const double average = old ? running_average(*old, m) : m.batch_avg();
  p.resize(batched ? sql::kSignalUpsertRowColumns : sql::kSignalUpsertRowColumns + 1);
  std::size_t i = 0;
  p[i++] = sort_order;
  p[i++] = r.freq_mhz;
  p[i++] = r.freq_bucket;
  p[i++].set_text(r.band);
  p[i++].set_text(r.subband);
  p[i++] = r.power_db;
  p[i++] = r.prev_power_db;
  p[i++] = batched ? average : m.batch_avg();
  p[i++] = r.peak_power_db;
  p[i++] = r.min_power_db;
  p[i++] = r.noise_floor_db;
  p[i++] = r.snr_db;
  p[i++] = r.bandwidth_khz;
  p[i++] = r.hits;
  p[i++].set_text(r.match_tag);
  p[i++].set_text(r.match_ref);
  p[i++] = r.match_sim;
  p[i++].set_text(r.signal_type);
  p[i++].set_text(r.rf_diag);
  p[i++].set_text(r.signature_hash);
  p[i++].set_text(r.status);
  p[i++].set_text(r.node_id);
  p[i++] = Value(r.lat);
  p[i++] = Value(r.lon);
  p[i++] = r.alt;
  p[i++].set_text(r.gps_mode);
  p[i++].set_text(r.first_seen);
  p[i++].set_text(r.last_seen);
  p[i++] = r.first_seen_epoch;
  p[i++] = r.last_seen_epoch;
  p[i++] = sweep;
  if (!batched) p[i++] = average;
}

// How the transaction sends its inserts and upserts: on MariaDB many rows per exchange (a few
// round trips per batch; see storage::insert_rows), else one execution per row in lists of at
// most WRITE_BATCH_ROWS (SQLite, where an execution is a function call, and MySQL when asked to
// go row by row).
class RowWriter {
 public:
  RowWriter(Connection& conn, bool mysql, const IngestHooks& hooks)
      : conn_(conn),
        batched_(mysql && hooks.mysql_writes != MysqlWrites::kRowByRow
                     ? dynamic_cast<storage::MariaDbConnection*>(&conn)
                     : nullptr),
        batching_(hooks.mysql_writes == MysqlWrites::kMultiRow ? storage::RowBatching::kMultiRow
                                                               : storage::RowBatching::kAuto) {}

  // Whether rows take the batched statements' shape (see fill_upsert_row).
  bool batched() const { return batched_ != nullptr; }

  // Writes `rows`, in order, with the single-row statement `single` or the batched form
  // `multi`. The rows may be moved from.
  void write(std::string_view single, const storage::MultiRowInsert& multi,
             std::vector<Params>& rows) {
    if (batched_) {
      storage::insert_rows(*batched_, multi, rows, batching_);
    } else if (rows.size() <= WRITE_BATCH_ROWS) {
      conn_.execute_many(single, rows);
    } else {
      for (std::size_t start = 0; start < rows.size(); start += WRITE_BATCH_ROWS) {
        std::size_t end = std::min(rows.size(), start + WRITE_BATCH_ROWS);
        std::vector<Params> chunk(std::make_move_iterator(rows.begin() + static_cast<long>(start)),
                                  std::make_move_iterator(rows.begin() + static_cast<long>(end)));
        conn_.execute_many(single, chunk);
      }
    }
  }

 private:
  Connection& conn_;
  storage::MariaDbConnection* batched_;
  storage::RowBatching batching_;
};

}  // namespace

// One payload on its way: its document, shape and records, merged, with the server's time.
struct Batch {
  Json doc;  // the payload document when the batch owns it (records may point into it)
  IngestPayload payload;
  MergedBatch merged;
  std::string now_iso;
  double now_ep = 0.0;
};

namespace {

// Counts the queued presence events into `result` and keeps their alert facts, then writes
// them. Row layout: see sql::kInsertPresenceEvent.
void write_presence_events(PresenceLog& presence, RowWriter& writer, IngestResult& result) {
  result.disappeared_events = presence.disappeared();
  result.returned_events = presence.returned();
  result.presence_events.clear();
  result.presence_events.reserve(presence.rows().size());
  for (const Params& row : presence.rows()) {
    PresenceEvent e;
    e.node_id = row[0].is_text() ? row[0].text() : std::string();
    e.freq_mhz = row[1].as_double().value_or(0.0);
    e.band = row[3].is_text() ? row[3].text() : std::string();
    e.match_tag = row[5].is_text() ? row[5].text() : std::string();
    e.type = row[6].is_text() ? row[6].text() : std::string();
    e.event_epoch = row[12].as_double().value_or(0.0);
    result.presence_events.push_back(std::move(e));
  }
  writer.write(sql::kInsertPresenceEvent, sql::presence_event_rows(), presence.rows());
}

// The transaction body (write lock held, transaction open on `conn`). Sets the presence-event
// counts and facts of `result`.
void run_transaction(Connection& conn, storage::SignalDatabase& db, const Batch& b,
                     const IngestHooks& hooks, IngestResult& result) {
  result.disappeared_events = 0;
  result.returned_events = 0;
  result.presence_events.clear();
  const bool mysql = db.is_mysql();
  const IngestPayload& p = b.payload;
  SweepInputs in;
  if (p.sweep_id) in.explicit_sweep = std::min(*p.sweep_id, MAX_SAFE_BIGINT);
  in.sweep_complete = p.sweep_complete;
  in.now_ep = b.now_ep;
  in.now_iso = b.now_iso;
  in.gone_after_sweeps = db.gone_after_sweeps();
  in.gone_min_sec = db.gone_min_sec();
  PresenceLog presence(conn);
  RowWriter writer(conn, mysql, hooks);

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
      write_presence_events(presence, writer, result);
    }
    return;
  }

  // 3.1 Node rows, from each node's last merged record; nodes in order of first occurrence.
  std::vector<std::string> nodes;
  std::map<std::string, std::vector<const MergedRecord*>> by_node;
  std::map<std::string, const MergedRecord*> last_of_node;
  for (const auto& m : merged) {
    auto& list = by_node[m.rec.node_id.str()];
    if (list.empty()) nodes.push_back(m.rec.node_id.str());
    list.push_back(&m);
    last_of_node[m.rec.node_id.str()] = &m;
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
    if (!res.rows.empty())
      next_order = std::max<std::int64_t>(1, row_int(res.rows[0], "next_order", 1));
  }
  // 3.4-3.6 Chunk by chunk: the stored state of the chunk's signals, their upserts, and the
  // change events they cause. Merged records are distinct signals, so a chunk never reads a
  // row an earlier chunk of this batch wrote, and every table receives its rows in batch
  // order, as if all upserts had preceded all change events.
  const std::string_view upsert_sql = sql::signal_upsert(mysql);
  const storage::MultiRowInsert upsert_rows = sql::signal_upsert_rows();
  const std::size_t chunk_rows = std::min(merged.size(), WRITE_BATCH_ROWS);
  std::vector<Params> upserts(chunk_rows);
  std::vector<Params> changes;
  std::vector<std::int64_t> buckets;
  std::size_t chunk_index = 0;
  for (std::size_t start = 0; start < merged.size(); start += chunk_rows, ++chunk_index) {
    const std::size_t end = std::min(merged.size(), start + chunk_rows);
    // The chunk's records node by node (usually one node per batch).
    std::map<std::string_view, std::vector<std::size_t>> chunk_by_node;
    for (std::size_t i = start; i < end; ++i) chunk_by_node[merged[i].rec.node_id].push_back(i);
    std::vector<const PriorState*> prior_of(end - start, nullptr);
    std::map<std::string_view, std::unordered_map<std::int64_t, PriorState>> prior_by_node;
    for (const auto& [node, indexes] : chunk_by_node) {
      buckets.clear();
      for (std::size_t i : indexes) buckets.push_back(merged[i].rec.freq_bucket);
      auto& node_prior = prior_by_node[node];
      read_prior_state(conn, std::string(node), buckets, b.now_iso, b.now_ep, node_prior);
      for (std::size_t i : indexes) {
        auto it = node_prior.find(merged[i].rec.freq_bucket);
        if (it != node_prior.end()) prior_of[i - start] = &it->second;
      }
    }
    upserts.resize(end - start);
    changes.clear();
    for (std::size_t i = start; i < end; ++i) {
      const MergedRecord& m = merged[i];
      const NormalizedRecord& r = m.rec;
      const NodeSweep& node = sweeps[r.node_id.str()];
      const PriorState* old = prior_of[i - start];
      fill_upsert_row(upserts[i - start], m, old, next_order + static_cast<std::int64_t>(i),
                      node.record_sweep(r), writer.batched());
      double reference = old ? old->power_db : r.prev_power_db;
      double delta = round_to(r.power_db - reference, 2);
      if (!old || std::fabs(delta) >= TREND_EPSILON) {
        changes.push_back(Params{r.node_id, r.freq_mhz, r.freq_bucket, std::string(r.band),
                                 std::string(r.subband), r.match_tag, round_to(reference, 2),
                                 r.power_db, delta, round_to(std::fabs(delta), 2), r.hits,
                                 r.last_seen, r.last_seen_epoch});
      }
      if (old) collect_record_transitions(m, *old, node, in, presence);
    }
    writer.write(upsert_sql, upsert_rows, upserts);
    if (hooks.after_upsert_chunk) hooks.after_upsert_chunk(chunk_index);
    writer.write(sql::kInsertChangeEvent, sql::change_event_rows(), changes);
  }
  // 3.7 Completed-sweep DISAPPEARED events, node by node.
  for (const auto& node : nodes) {
    const NodeSweep& s = sweeps[node];
    collect_completed_sweep_disappeared(conn, node, s.prev_completed, s.new_completed, in,
                                        presence);
  }
  // 3.8 Presence events.
  write_presence_events(presence, writer, result);
}

// The in-memory sweep maps of the nodes a batch touches, to put back when it fails. Taken and
// put back under the write lock: a batch that waited behind another batch of the same node
// must see, and on failure restore, what that batch left.
struct SweepMapsBackup {
  std::map<std::string, storage::SignalDatabase::NodeSweepMemory, std::less<>> saved;
  void save(const storage::SignalDatabase& db, std::string_view node) {
    if (saved.find(node) == saved.end()) {
      std::string key(node);
      auto memory = db.node_sweep_memory(key);
      saved.emplace(std::move(key), memory);
    }
  }
  void restore(storage::SignalDatabase& db) const {
    for (const auto& [node, memory] : saved) db.restore_node_sweep_memory(node, memory);
  }
};

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Starts a batch: the server's time, taken once per ingest call.
void start_batch(Batch& b) {
  b.now_ep = now_epoch();
  b.now_iso = epoch_to_iso(b.now_ep);
}

// Normalizes and merges the payload's records into `b`; nothing touches the database yet.
// Throws RecordTextError for a record text that is not JSON.
IngestResult normalize_batch(Batch& b) {
  IngestResult result;
  result.empty_signal_list = b.payload.shape == PayloadShape::kSignalList && b.payload.empty_list;
  NormalizeCounts counts = normalize_payload(
      b.payload, b.now_iso, b.now_ep, [&](NormalizedRecord&& r) { b.merged.add(std::move(r)); });
  b.merged.seal();
  result.processed = counts.processed;
  result.skipped_invalid = counts.skipped_invalid;
  result.coalesced = static_cast<std::int64_t>(b.merged.size());
  return result;
}

// Writes a normalized batch in one transaction (retried once on MySQL) and completes `result`.
IngestResult write_batch(storage::SignalDatabase& db, const Batch& b, IngestResult result,
                         const IngestHooks& hooks, Clock::time_point started) {
  const int attempts = db.is_mysql() ? 2 : 1;
  for (int attempt = 1;; ++attempt) {
    {
      std::lock_guard lock(db.write_lock());
      SweepMapsBackup backup;
      backup.save(db, b.payload.node_id);
      for (const auto& m : b.merged.records()) backup.save(db, m.rec.node_id);
      try {
        db.write_txn([&](Connection& conn) { run_transaction(conn, db, b, hooks, result); });
        break;
      } catch (const ClientBadRequestError&) {
        backup.restore(db);
        throw;
      } catch (const std::exception&) {
        backup.restore(db);
        if (attempt >= attempts) throw;
      }
    }
    db.close_all_connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  db.bump_db_version();

  double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  result.elapsed_ms = round_to(ms, 2);
  result.records_per_sec =
      round_to(static_cast<double>(result.processed) / std::max(ms / 1000.0, 0.00001), 1);
  db.record_ingest(result.processed, ms);
  return result;
}

}  // namespace

IngestResult ingest(storage::SignalDatabase& db, const Json& payload, const IngestHooks& hooks) {
  const auto started = Clock::now();
  Batch b;
  start_batch(b);
  b.payload = resolve_payload(payload);
  if (b.payload.shape == PayloadShape::kEmpty) return IngestResult{};
  IngestResult result = normalize_batch(b);
  return write_batch(db, b, std::move(result), hooks, started);
}

PreparedBatch::PreparedBatch() = default;
PreparedBatch::PreparedBatch(PreparedBatch&&) noexcept = default;
PreparedBatch& PreparedBatch::operator=(PreparedBatch&&) noexcept = default;
PreparedBatch::~PreparedBatch() = default;

PreparedBatch prepare_text(std::string text) {
  if (text.empty()) return PreparedBatch{};  // a blank body reads as {}: nothing to do
  SplitJson split;
  try {
    split = parse_split_json(text, "signals");
  } catch (const Json::parse_error& e) {
    throw malformed_json_error(e, text);
  }
  PreparedBatch out;
  out.started_ = Clock::now();
  out.batch_ = std::make_unique<Batch>();
  Batch& b = *out.batch_;
  start_batch(b);
  b.doc = std::move(split.doc);
  b.payload = resolve_payload(b.doc, split.items ? &*split.items : nullptr);
  if (b.payload.shape == PayloadShape::kEmpty) {
    out.batch_.reset();
    return out;
  }
  try {
    out.result_ = normalize_batch(b);
  } catch (const RecordTextError&) {
    // Parsing the whole text again names the error's position in the body.
    out.batch_ = std::make_unique<Batch>();
    Batch& whole = *out.batch_;
    start_batch(whole);
    whole.doc = parse_json_text(text);
    whole.payload = resolve_payload(whole.doc);
    out.result_ = normalize_batch(whole);
  }
  // Nothing refers to the text any more: its memory goes back before the transaction.
  out.batch_->payload.record_texts = {};
  return out;
}

IngestResult write_prepared(storage::SignalDatabase& db, PreparedBatch&& prepared,
                            const IngestHooks& hooks) {
  if (!prepared.batch_) return IngestResult{};
  const PreparedBatch batch = std::move(prepared);
  return write_batch(db, *batch.batch_, batch.result_, hooks, batch.started_);
}

IngestResult ingest_text(storage::SignalDatabase& db, std::string text, const IngestHooks& hooks) {
  PreparedBatch prepared = prepare_text(std::move(text));
  return write_prepared(db, std::move(prepared), hooks);
}

}  // namespace quellor::ingest
