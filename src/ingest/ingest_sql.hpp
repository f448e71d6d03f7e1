// Statement texts of the ingest transaction. The two dialects differ only in the upserts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "storage/mysql_batch.hpp"

namespace quellor::ingest::sql {

// An INSERT text up to and including its "VALUES " (the head of its multi-row form).
constexpr std::string_view values_head(std::string_view insert) {
  return insert.substr(0, insert.find("VALUES ") + 7);
}

// 32 parameters: 31 in column order, sort_order, freq_mhz, freq_bucket, band, subband, power_db,
// prev_power_db, avg_power_db, peak_power_db, min_power_db, noise_floor_db, snr_db,
// bandwidth_khz, hits, match_tag, match_ref, match_sim, signal_type, rf_diag, signature_hash,
// status, node_id, lat, lon, alt, gps_mode, first_seen, last_seen, first_seen_epoch,
// last_seen_epoch, last_sweep_id; then the running average the row takes when it exists
// already (computed by the server from the stored average and hits, so both backends round the
// same way).
std::string_view signal_upsert(bool mysql);

// The MySQL signal upsert in its batched form (multi-row statements, or its one-row statement
// with parameter arrays), 31 parameters per row: the 31 columns above, except that
// avg_power_db is the running average the row takes when it exists already (the batch average
// when it does not), since one update clause serves every row.
inline constexpr std::size_t kSignalUpsertRowColumns = 31;
storage::MultiRowInsert signal_upsert_rows();

// Node upserts: with metadata (node_id, lat, lon, alt, gps_mode, status, last_seen, meta_json)
// and without (node_id, lat, lon, alt, gps_mode, last_seen; status is "ONLINE").
std::string_view node_upsert_with_meta(bool mysql);
std::string_view node_upsert_plain(bool mysql);

inline constexpr std::string_view kNodeSweep = "SELECT last_sweep_id FROM nodes WHERE node_id = ?";
inline constexpr std::string_view kNodeAdvance =
    "UPDATE nodes SET last_sweep_id = ?, last_sweep_epoch = ?, last_heartbeat_epoch = ?, "
    "status = 'ONLINE' WHERE node_id = ?";
inline constexpr std::string_view kNodeHeartbeat =
    "UPDATE nodes SET last_heartbeat_epoch = ?, status = 'ONLINE' WHERE node_id = ?";
inline constexpr std::string_view kNodeHeartbeatOnly =
    "UPDATE nodes SET last_heartbeat_epoch = ? WHERE node_id = ?";
inline constexpr std::string_view kNextSortOrder =
    "SELECT COALESCE(MAX(sort_order), 0) + 1 AS next_order FROM signals";

// 13 parameters: node_id, freq_mhz, freq_bucket, band, subband, match_tag, prev_power_db,
// power_db, delta_db, abs_delta_db, hits, recorded_at, recorded_epoch.
inline constexpr std::string_view kInsertChangeEvent =
    "INSERT INTO signal_change_events (node_id, freq_mhz, freq_bucket, band, subband, match_tag, "
    "prev_power_db, power_db, delta_db, abs_delta_db, hits, recorded_at, recorded_epoch) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kChangeEventHead = values_head(kInsertChangeEvent);
inline constexpr std::size_t kChangeEventColumns = 13;
// The change-event insert in its batched form (MySQL).
storage::MultiRowInsert change_event_rows();

// 16 parameters: node_id, freq_mhz, freq_bucket, band, subband, match_tag, event_type,
// power_db, avg_power_db, peak_power_db, hits, event_at, event_epoch, last_seen_at,
// last_seen_epoch, absent_sec.
inline constexpr std::string_view kInsertPresenceEvent =
    "INSERT INTO signal_presence_events (node_id, freq_mhz, freq_bucket, band, subband, "
    "match_tag, event_type, power_db, avg_power_db, peak_power_db, hits, event_at, event_epoch, "
    "last_seen_at, last_seen_epoch, absent_sec) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kPresenceEventHead = values_head(kInsertPresenceEvent);
inline constexpr std::size_t kPresenceEventColumns = 16;
// The presence-event insert in its batched form (MySQL).
storage::MultiRowInsert presence_event_rows();

// The type of a signal's latest presence event, by insertion order (index node, bucket, id).
inline constexpr std::string_view kLatestPresenceEvent =
    "SELECT event_type FROM signal_presence_events WHERE node_id = ? AND freq_bucket = ? "
    "ORDER BY id DESC LIMIT 1";

// IN lists of bucket numbers hold at most this many entries per statement, padded (by repeating
// the first entry) to one of a few sizes so that few distinct statement texts get prepared.
inline constexpr std::size_t kInListChunk = 400;
std::size_t padded_in_size(std::size_t n);
// "?, ?, ..., ?" with n markers.
std::string markers(std::size_t n);
// The stored state of n buckets of one node (the prior-state read of an ingest); parameters:
// node_id, then the n buckets. Served by the unique index on (node_id, freq_bucket).
std::string prior_state(std::size_t n);
// The latest presence event (freq_bucket, event_type) of each of n buckets of one node;
// parameters: node_id, then the n buckets.
std::string latest_presence_events(std::size_t n);

// The node's rows whose last sweep lies in (lo, hi]; the caller filters faded statuses.
inline constexpr std::string_view kSweepWindowRows =
    "SELECT node_id, freq_mhz, freq_bucket, band, subband, match_tag, power_db, avg_power_db, "
    "peak_power_db, hits, status, last_seen, last_seen_epoch FROM signals "
    "WHERE node_id = ? AND last_sweep_id > ? AND last_sweep_id <= ? ORDER BY id";

}  // namespace quellor::ingest::sql
