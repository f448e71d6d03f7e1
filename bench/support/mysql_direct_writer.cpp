/*
 * Writes simulated detections to MariaDB as one multi-row signal upsert followed by the matching
 * change events, both in a single transaction per flush. Each detection is rounded and classified
 * into a row, then compared with the power last seen for the same node and bucket to decide
 * whether it also makes a change event. That memory lives in last_power_ and lasts across flushes,
 * so the result of one flush depends on those before it.
 */
#include "support/mysql_direct_writer.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "common/clock.hpp"
#include "common/constants.hpp"
#include "common/rounding.hpp"
#include "ingest/bands.hpp"
#include "ingest/ingest_sql.hpp"
#include "storage/mariadb_connection.hpp"
#include "storage/mysql_batch.hpp"

namespace quellor::bench {

namespace {

// Match tags that do not name a signal type (the server then leaves signal_type empty).
bool is_generic_tag(std::string_view tag) {
  constexpr std::array<std::string_view, 6> kGeneric = {
      "NEW", "PRIMARY", "DUPLICATE/HARMONIC", "No Match", "Pending IQ", "--"};
  for (std::string_view g : kGeneric) {
    if (tag == g) return true;
  }
  return false;
}

}  // namespace

MysqlDirectWriter::MysqlDirectWriter(const storage::DbConfig& config)
    : conn_(storage::MariaDbConnection::open(config)) {
  storage::configure_mysql_session(*conn_);
}

// Defined here because the header only forward-declares MariaDbConnection, and unique_ptr needs
// the complete type to delete it.
MysqlDirectWriter::~MysqlDirectWriter() = default;

void MysqlDirectWriter::write_flush(const nodesim::NodeIdentity& node, std::int64_t pass,
                                    const std::vector<nodesim::Detection>& detections) {
  const double now_ep = now_epoch();
  const std::string now_iso = epoch_to_iso(now_ep);
  auto& last_power = last_power_[node.node_id];
  // The row buffers are members, so clearing them keeps their capacity for the next flush.
  upserts_.clear();
  changes_.clear();
  for (const nodesim::Detection& d : detections) {
    const double freq = round_to(d.freq_mhz, 6);
    const std::int64_t bucket = ingest::freq_bucket(d.freq_mhz);
    const ingest::BandClass band = ingest::classify_band(d.freq_mhz);
    const double power = round_to(d.power_db, 2);
    const double noise = round_to(d.noise_floor_db, 2);
    const std::string_view status = d.faded ? "FADED" : "ACTIVE";
    const std::string_view signal_type = is_generic_tag(d.match_tag) ? "" : d.match_tag;
    // The multi-row upsert's 31 values; avg_power_db is the one a new row takes (this writer
    // keeps no running averages).
    upserts_.push_back({next_sort_order_++,
                        freq,
                        bucket,
                        band.band,
                        band.subband,
                        power,  // power_db
                        power,  // prev_power_db
                        power,  // avg_power_db
                        power,  // peak_power_db
                        power,  // min_power_db
                        noise,
                        round_to(power - noise, 2),  // snr_db
                        round_to(d.bandwidth_khz, 2),
                        d.hits,
                        d.match_tag,
                        "",   // match_ref
                        0.0,  // match_sim
                        signal_type,
                        "",  // rf_diag
                        "",  // signature_hash
                        status,
                        node.node_id,
                        node.lat,
                        node.lon,
                        node.alt,
                        "3D",
                        now_iso,  // first_seen
                        now_iso,  // last_seen
                        now_ep,
                        now_ep,
                        pass});  // last_sweep_id
    ++rows_;

    // For a new bucket this stores the current power, which makes the reference equal to it and
    // the delta 0. A bucket that occurs twice in one flush is compared with its first occurrence
    // the second time.
    auto [it, is_new] = last_power.try_emplace(bucket, power);
    const double reference = it->second;
    const double delta = round_to(power - reference, 2);
    // The reference moves even when no event follows. A drift from -50.00 to -50.03 to -50.06 dB
    // gives two deltas of -0.03, so neither step reaches the 0.05 dB threshold.
    it->second = power;
    if (!is_new && std::fabs(delta) < TREND_EPSILON) continue;
    changes_.push_back({node.node_id, freq, bucket, band.band, band.subband, d.match_tag, reference,
                        power, delta, round_to(std::fabs(delta), 2), d.hits, now_iso, now_ep});
    ++change_events_;
  }
  // The rows are complete by now, so the transaction spans just the two batched inserts.
  conn_->begin();
  try {
    storage::insert_rows(*conn_, ingest::sql::signal_upsert_rows(), upserts_);
    storage::insert_rows(*conn_, ingest::sql::change_event_rows(), changes_);
    conn_->commit();
  } catch (...) {
    // Ends the transaction so that neither batch is kept, then the caller gets the original error.
    conn_->rollback();
    throw;
  }
}

}  // namespace quellor::bench
