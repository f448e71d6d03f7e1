/*
 * Writes simulated detections to SQLite one row at a time through two prepared statements, an
 * upsert for each signal and an insert for each change event. The constructor opens the database,
 * creates the schema and prepares both statements, which every flush then reuses inside one
 * transaction. For each node and bucket last_power_ keeps the power, average and hit count. These
 * values supply the running average for the upsert and decide whether a change event follows, so
 * flushes build on one another.
 */
#include "support/sqlite_direct_writer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "common/clock.hpp"
#include "common/rounding.hpp"
#include "ingest/bands.hpp"
#include "ingest/ingest_sql.hpp"
#include "maintenance/memory_sizing.hpp"
#include "server/constants.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite_connection.hpp"

namespace quellor::bench {

namespace {

constexpr double kDefaultMaxRamGb = 5.0;

// Match tags that do not name a signal type (the server then leaves signal_type empty).
bool is_generic_tag(std::string_view tag) {
  constexpr std::array<std::string_view, 6> kGeneric = {
      "NEW", "PRIMARY", "DUPLICATE/HARMONIC", "No Match", "Pending IQ", "--"};
  for (std::string_view g : kGeneric) {
    if (tag == g) return true;
  }
  return false;
}

// SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the text must stay
// valid until the statement has been stepped.
void bind_text(sqlite3_stmt* st, int i, std::string_view s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

}  // namespace

SqliteDirectWriter::SqliteDirectWriter(const std::string& path) {
  storage::SqliteOpenOptions options;
  options.sizing = maintenance::sqlite_sizing_for(kDefaultMaxRamGb, MAX_POOL_CONNECTIONS);
  conn_ = storage::SqliteConnection::open(path, options);
  // One transaction around the whole schema avoids a separate commit for each statement.
  conn_->begin();
  storage::init_schema_sqlite(*conn_);
  conn_->commit();

  sqlite3* db = conn_->handle();
  const std::string_view upsert = ingest::sql::signal_upsert(false);
  const std::string_view change = ingest::sql::kInsertChangeEvent;
  // The persistent flag tells SQLite that the statements will be kept and reused for a long time.
  // Both must be prepared after the schema exists, since preparing checks the tables and columns
  // they name.
  if (sqlite3_prepare_v3(db, upsert.data(), static_cast<int>(upsert.size()),
                         SQLITE_PREPARE_PERSISTENT, &upsert_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, change.data(), static_cast<int>(change.size()),
                         SQLITE_PREPARE_PERSISTENT, &change_, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
  }
}

SqliteDirectWriter::~SqliteDirectWriter() {
  // The destructor's body runs before the members are destroyed, so both statements are finalized
  // while the connection is still open.
  sqlite3_finalize(upsert_);
  sqlite3_finalize(change_);
}

void SqliteDirectWriter::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(conn_->handle(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    // The message is allocated by SQLite and has to be freed with its own function, hence the copy
    // made first.
    sqlite3_free(err);
    throw std::runtime_error(std::string(sql) + ": " + msg);
  }
}

void SqliteDirectWriter::write_flush(const nodesim::NodeIdentity& node, std::int64_t pass,
                                     const std::vector<nodesim::Detection>& detections) {
  const double now_ep = now_epoch();
  const std::string now_iso = epoch_to_iso(now_ep);
  auto& last_power = last_power_[node.node_id];
  sqlite3* db = conn_->handle();
  // IMMEDIATE takes the write lock at the start instead of at the first upsert.
  exec("BEGIN IMMEDIATE");
  for (const nodesim::Detection& d : detections) {
    const double freq = round_to(d.freq_mhz, 6);
    const std::int64_t bucket = ingest::freq_bucket(d.freq_mhz);
    const ingest::BandClass band = ingest::classify_band(d.freq_mhz);
    const double power = round_to(d.power_db, 2);
    const double noise = round_to(d.noise_floor_db, 2);
    const std::string_view status = d.faded ? "FADED" : "ACTIVE";
    const std::string_view signal_type = is_generic_tag(d.match_tag) ? "" : d.match_tag;

    sqlite3_stmt* st = upsert_;
    // SQLite numbers parameters from 1, so each bind increments first. The binds must keep the
    // order of the parameters in the upsert text; adding or moving one shifts all that follow.
    int i = 0;
    sqlite3_bind_int64(st, ++i, next_sort_order_++);
    sqlite3_bind_double(st, ++i, freq);
    sqlite3_bind_int64(st, ++i, bucket);
    bind_text(st, ++i, band.band);
    bind_text(st, ++i, band.subband);
    sqlite3_bind_double(st, ++i, power);  // power_db
    sqlite3_bind_double(st, ++i, power);  // prev_power_db
    sqlite3_bind_double(st, ++i, power);  // avg_power_db
    sqlite3_bind_double(st, ++i, power);  // peak_power_db
    sqlite3_bind_double(st, ++i, power);  // min_power_db
    sqlite3_bind_double(st, ++i, noise);
    sqlite3_bind_double(st, ++i, round_to(power - noise, 2));  // snr_db
    sqlite3_bind_double(st, ++i, round_to(d.bandwidth_khz, 2));
    sqlite3_bind_int64(st, ++i, d.hits);
    bind_text(st, ++i, d.match_tag);
    bind_text(st, ++i, "");             // match_ref
    sqlite3_bind_double(st, ++i, 0.0);  // match_sim
    bind_text(st, ++i, signal_type);
    bind_text(st, ++i, "");  // rf_diag
    bind_text(st, ++i, "");  // signature_hash
    bind_text(st, ++i, status);
    bind_text(st, ++i, node.node_id);
    sqlite3_bind_double(st, ++i, node.lat);
    sqlite3_bind_double(st, ++i, node.lon);
    sqlite3_bind_double(st, ++i, node.alt);
    bind_text(st, ++i, "3D");
    bind_text(st, ++i, now_iso);  // first_seen
    bind_text(st, ++i, now_iso);  // last_seen
    sqlite3_bind_double(st, ++i, now_ep);
    sqlite3_bind_double(st, ++i, now_ep);
    sqlite3_bind_int64(st, ++i, pass);  // last_sweep_id
    auto [it, is_new] = last_power.try_emplace(bucket, Written{power, power, d.hits});
    Written& w = it->second;
    // Read before w.power is overwritten below, because the change event needs the previous power.
    const double reference = w.power;
    if (!is_new) {
      // The average is weighted by hits: -50 dB over 3 hits followed by -46 dB with 1 hit gives
      // (-150 - 46) / 4 = -49 dB. An earlier count of 0 is taken as 1, which keeps the total above
      // zero when the new detection has no hits either.
      const double total = static_cast<double>(std::max<std::int64_t>(1, w.hits) + d.hits);
      w.avg = round_to(
          (w.avg * static_cast<double>(std::max<std::int64_t>(1, w.hits)) + power * d.hits) / total,
          2);
      w.hits += d.hits;
      w.power = power;
    }
    // Parameter 32, after the 31 values of the row. For a new bucket it is simply the current
    // power.
    sqlite3_bind_double(st, ++i, w.avg);  // running average (update path)
    if (sqlite3_step(st) != SQLITE_DONE) {
      throw std::runtime_error(std::string("upsert: ") + sqlite3_errmsg(db));
    }
    // A statement must be reset before it can be bound again. The old bindings survive a reset,
    // but the next round sets each of them anew.
    sqlite3_reset(st);
    ++rows_;

    const double delta = round_to(power - reference, 2);
    // A new bucket has a delta of 0 and still gets its event. For a known one, small steps are
    // dropped although w.power has already moved, so a slow drift may never be recorded.
    if (!is_new && std::fabs(delta) < TREND_EPSILON) continue;
    st = change_;
    // The change statement has its own numbering, from 1 to 13.
    i = 0;
    bind_text(st, ++i, node.node_id);
    sqlite3_bind_double(st, ++i, freq);
    sqlite3_bind_int64(st, ++i, bucket);
    bind_text(st, ++i, band.band);
    bind_text(st, ++i, band.subband);
    bind_text(st, ++i, d.match_tag);
    sqlite3_bind_double(st, ++i, reference);  // prev_power_db
    sqlite3_bind_double(st, ++i, power);
    sqlite3_bind_double(st, ++i, delta);
    sqlite3_bind_double(st, ++i, round_to(std::fabs(delta), 2));
    sqlite3_bind_int64(st, ++i, d.hits);
    bind_text(st, ++i, now_iso);
    sqlite3_bind_double(st, ++i, now_ep);
    if (sqlite3_step(st) != SQLITE_DONE) {
      throw std::runtime_error(std::string("change event: ") + sqlite3_errmsg(db));
    }
    sqlite3_reset(st);
    ++change_events_;
  }
  // Makes the upserts and change events of this flush permanent together.
  exec("COMMIT");
}

}  // namespace quellor::bench
