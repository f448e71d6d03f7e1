/*
 * Holds the long SQL texts of the signal and node upserts and builds the texts whose length
 * depends on a bucket count. The signal texts are joined from shared pieces, so the single-row and
 * batched forms use the same column list and, on MySQL, the same update rules. Those joined texts
 * are namespace-scope strings built once in the order they are written here, so a piece must be
 * defined above the texts that use it. The functions at the end choose a dialect or pair a
 * statement head with its column count and tail. Parameters are bound by position, so a column
 * change must reach the list, the markers, the counts and the binding code together.
 */
#include "ingest/ingest_sql.hpp"

#include <string>

namespace quellor::ingest::sql {

namespace {

// Ends right after "VALUES " so that either one row of markers or several rows can follow.
// sort_order is listed here but in neither update clause, so an existing signal keeps the position
// it got when it was first inserted.
constexpr std::string_view kSignalInsertHead =
    "INSERT INTO signals (sort_order, freq_mhz, freq_bucket, band, subband, power_db, "
    "prev_power_db, avg_power_db, peak_power_db, min_power_db, noise_floor_db, snr_db, "
    "bandwidth_khz, hits, match_tag, match_ref, match_sim, signal_type, rf_diag, signature_hash, "
    "status, node_id, lat, lon, alt, gps_mode, first_seen, last_seen, first_seen_epoch, "
    "last_seen_epoch, last_sweep_id) VALUES ";
// The 31 markers stand for the 31 columns of the head in the same order, 17 on the first line and
// 14 on the second. A column added to the head needs a marker here and a higher
// kSignalUpsertRowColumns.
const std::string kSignalInsert = std::string(kSignalInsertHead) +
                                  "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                  "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Every right-hand side reads the stored (old) values only. The running average is the last
// parameter, computed by the server from the stored state it read under the write lock. Hit
// sums saturate at 9e18, so no step overflows 64 bits.
const std::string kSqliteSignalUpsert =
    kSignalInsert +
    " ON CONFLICT(node_id, freq_bucket) DO UPDATE SET "
    "freq_mhz = excluded.freq_mhz, band = excluded.band, subband = excluded.subband, "
    "prev_power_db = COALESCE(signals.power_db, excluded.prev_power_db), "
    "avg_power_db = ?, "
    "power_db = excluded.power_db, "
    "peak_power_db = MAX(COALESCE(signals.peak_power_db, excluded.peak_power_db), "
    "excluded.peak_power_db), "
    "min_power_db = MIN(COALESCE(signals.min_power_db, excluded.min_power_db), "
    "excluded.min_power_db), "
    "noise_floor_db = excluded.noise_floor_db, snr_db = excluded.snr_db, "
    "bandwidth_khz = excluded.bandwidth_khz, "
    "hits = CASE WHEN COALESCE(signals.hits, 0) >= 9000000000000000000 - excluded.hits "
    "THEN 9000000000000000000 ELSE COALESCE(signals.hits, 0) + excluded.hits END, "
    "match_tag = excluded.match_tag, "
    "match_ref = CASE WHEN excluded.match_ref <> '' THEN excluded.match_ref "
    "ELSE COALESCE(signals.match_ref, '') END, "
    "match_sim = CASE WHEN excluded.match_sim > 0 THEN excluded.match_sim "
    "ELSE COALESCE(signals.match_sim, 0.0) END, "
    "signal_type = CASE WHEN excluded.signal_type <> '' THEN excluded.signal_type "
    "ELSE COALESCE(signals.signal_type, '') END, "
    "rf_diag = CASE WHEN excluded.rf_diag <> '' THEN excluded.rf_diag "
    "ELSE COALESCE(signals.rf_diag, '') END, "
    "signature_hash = CASE WHEN excluded.signature_hash <> '' THEN excluded.signature_hash "
    "ELSE COALESCE(signals.signature_hash, '') END, "
    "status = excluded.status, "
    "lat = COALESCE(excluded.lat, signals.lat), lon = COALESCE(excluded.lon, signals.lon), "
    "alt = excluded.alt, gps_mode = excluded.gps_mode, "
    "first_seen = CASE WHEN excluded.first_seen_epoch < "
    "COALESCE(signals.first_seen_epoch, excluded.first_seen_epoch) "
    "THEN excluded.first_seen ELSE signals.first_seen END, "
    "first_seen_epoch = MIN(COALESCE(signals.first_seen_epoch, excluded.first_seen_epoch), "
    "excluded.first_seen_epoch), "
    "last_seen = CASE WHEN excluded.last_seen_epoch >= COALESCE(signals.last_seen_epoch, 0.0) "
    "THEN excluded.last_seen ELSE signals.last_seen END, "
    "last_seen_epoch = MAX(COALESCE(signals.last_seen_epoch, 0.0), excluded.last_seen_epoch), "
    "last_sweep_id = MAX(COALESCE(signals.last_sweep_id, 0), excluded.last_sweep_id)";

// MariaDB evaluates the assignments left to right and a later one sees the earlier results, so
// every column is read before it is assigned: prev_power_db and avg_power_db before power_db
// and hits, first_seen before first_seen_epoch, last_seen before last_seen_epoch. The running
// average goes between the two halves: a parameter of its own in the single-row statement, the
// row's inserted avg_power_db in the multi-row one.
constexpr std::string_view kMysqlUpdateToAverage =
    " ON DUPLICATE KEY UPDATE "
    "freq_mhz = VALUES(freq_mhz), band = VALUES(band), subband = VALUES(subband), "
    "prev_power_db = COALESCE(power_db, VALUES(prev_power_db)), "
    "avg_power_db = ";
// Starts with a comma because it continues the assignment list right after the average expression.
// The COALESCE around each stored peak, minimum and epoch matters because GREATEST and LEAST
// return NULL as soon as one argument is NULL. The hits test subtracts from the cap instead of
// adding first: with 8999999999999999990 stored and 20 new, the limit is 8999999999999999980, so
// the result is the cap. Equal last-seen epochs take the new text, while first_seen changes only
// for a strictly earlier epoch.
constexpr std::string_view kMysqlUpdateAfterAverage =
    ", power_db = VALUES(power_db), "
    "peak_power_db = GREATEST(COALESCE(peak_power_db, VALUES(peak_power_db)), "
    "VALUES(peak_power_db)), "
    "min_power_db = LEAST(COALESCE(min_power_db, VALUES(min_power_db)), VALUES(min_power_db)), "
    "noise_floor_db = VALUES(noise_floor_db), snr_db = VALUES(snr_db), "
    "bandwidth_khz = VALUES(bandwidth_khz), "
    "hits = CASE WHEN COALESCE(hits, 0) >= 9000000000000000000 - VALUES(hits) "
    "THEN 9000000000000000000 ELSE COALESCE(hits, 0) + VALUES(hits) END, "
    "match_tag = VALUES(match_tag), "
    "match_ref = CASE WHEN VALUES(match_ref) <> '' THEN VALUES(match_ref) "
    "ELSE COALESCE(match_ref, '') END, "
    "match_sim = CASE WHEN VALUES(match_sim) > 0 THEN VALUES(match_sim) "
    "ELSE COALESCE(match_sim, 0.0) END, "
    "signal_type = CASE WHEN VALUES(signal_type) <> '' THEN VALUES(signal_type) "
    "ELSE COALESCE(signal_type, '') END, "
    "rf_diag = CASE WHEN VALUES(rf_diag) <> '' THEN VALUES(rf_diag) "
    "ELSE COALESCE(rf_diag, '') END, "
    "signature_hash = CASE WHEN VALUES(signature_hash) <> '' THEN VALUES(signature_hash) "
    "ELSE COALESCE(signature_hash, '') END, "
    "status = VALUES(status), "
    "lat = COALESCE(VALUES(lat), lat), lon = COALESCE(VALUES(lon), lon), "
    "alt = VALUES(alt), gps_mode = VALUES(gps_mode), "
    "first_seen = CASE WHEN VALUES(first_seen_epoch) < "
    "COALESCE(first_seen_epoch, VALUES(first_seen_epoch)) "
    "THEN VALUES(first_seen) ELSE first_seen END, "
    "first_seen_epoch = LEAST(COALESCE(first_seen_epoch, VALUES(first_seen_epoch)), "
    "VALUES(first_seen_epoch)), "
    "last_seen = CASE WHEN VALUES(last_seen_epoch) >= COALESCE(last_seen_epoch, 0.0) "
    "THEN VALUES(last_seen) ELSE last_seen END, "
    "last_seen_epoch = GREATEST(COALESCE(last_seen_epoch, 0.0), VALUES(last_seen_epoch)), "
    "last_sweep_id = GREATEST(COALESCE(last_sweep_id, 0), VALUES(last_sweep_id))";

// The "?" for the average comes after the 31 value markers in the text, which makes it parameter
// 32. A new row never uses it and stores its eighth parameter as avg_power_db instead.
const std::string kMysqlSignalUpsert = kSignalInsert + std::string(kMysqlUpdateToAverage) + "?" +
                                       std::string(kMysqlUpdateAfterAverage);
// The tail contains no marker, so a batch of 3 rows binds exactly 93 parameters.
// VALUES(avg_power_db) picks the value of the row being updated, which lets one clause serve all
// rows.
const std::string kMysqlSignalUpsertTail = std::string(kMysqlUpdateToAverage) +
                                           "VALUES(avg_power_db)" +
                                           std::string(kMysqlUpdateAfterAverage);

// A NULL lat, lon or alt keeps the stored position, while gps_mode, status, last_seen and
// meta_json are overwritten even by NULL. The sweep and heartbeat columns are not named, so an
// upsert leaves them as they were.
constexpr std::string_view kSqliteNodeMeta =
    "INSERT INTO nodes (node_id, lat, lon, alt, gps_mode, status, last_seen, meta_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(node_id) DO UPDATE SET "
    "lat = COALESCE(excluded.lat, nodes.lat), lon = COALESCE(excluded.lon, nodes.lon), "
    "alt = COALESCE(excluded.alt, nodes.alt), gps_mode = excluded.gps_mode, "
    "status = excluded.status, last_seen = excluded.last_seen, meta_json = excluded.meta_json";
// Each assignment reads no column other than its own, so the left-to-right evaluation that
// constrains the signal upsert does not matter here.
constexpr std::string_view kMysqlNodeMeta =
    "INSERT INTO nodes (node_id, lat, lon, alt, gps_mode, status, last_seen, meta_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
    "lat = COALESCE(VALUES(lat), lat), lon = COALESCE(VALUES(lon), lon), "
    "alt = COALESCE(VALUES(alt), alt), gps_mode = VALUES(gps_mode), status = VALUES(status), "
    "last_seen = VALUES(last_seen), meta_json = VALUES(meta_json)";
// Leaves out meta_json, so metadata stored earlier survives. The status is a literal in both
// branches, which leaves 6 parameters, with last_seen in sixth place rather than seventh.
constexpr std::string_view kSqliteNodePlain =
    "INSERT INTO nodes (node_id, lat, lon, alt, gps_mode, status, last_seen) "
    "VALUES (?, ?, ?, ?, ?, 'ONLINE', ?) ON CONFLICT(node_id) DO UPDATE SET "
    "lat = COALESCE(excluded.lat, nodes.lat), lon = COALESCE(excluded.lon, nodes.lon), "
    "alt = COALESCE(excluded.alt, nodes.alt), gps_mode = excluded.gps_mode, "
    "last_seen = excluded.last_seen, status = 'ONLINE'";
// Takes the same 6 parameters in the same order as the SQLite text, so one parameter list fits
// both dialects.
constexpr std::string_view kMysqlNodePlain =
    "INSERT INTO nodes (node_id, lat, lon, alt, gps_mode, status, last_seen) "
    "VALUES (?, ?, ?, ?, ?, 'ONLINE', ?) ON DUPLICATE KEY UPDATE "
    "lat = COALESCE(VALUES(lat), lat), lon = COALESCE(VALUES(lon), lon), "
    "alt = COALESCE(VALUES(alt), alt), gps_mode = VALUES(gps_mode), "
    "last_seen = VALUES(last_seen), status = 'ONLINE'";

}  // namespace

// Returns the smallest listed size that holds n entries: 3 gives 8, 9 gives 50 and 51 gives 400.
// The sizes must stay in ascending order because the first fit wins. Repeated entries in an IN
// list do not change which rows match, so padding leaves the result as it was. For n = 0 the
// answer is 8, although there is then no first entry to repeat.
std::size_t padded_in_size(std::size_t n) {
  for (std::size_t s : {std::size_t{8}, std::size_t{50}, kInListChunk}) {
    if (n <= s) return s;
  }
  // Above kInListChunk the count comes back unpadded, so 401 stays 401; splitting into chunks is
  // up to the caller.
  return n;
}

// The text takes 3n - 2 characters, for example 7 for n = 3, so the reserve of 3n avoids regrowth.
// For n = 0 the result is empty.
std::string markers(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Needs n of at least 1, since an empty list would give "IN ()", which MySQL rejects. The
// parameter count is n + 1. Buckets without a stored row are simply absent, and the row order is
// not fixed, so results are matched by freq_bucket.
std::string prior_state(std::size_t n) {
  return "SELECT freq_bucket, power_db, avg_power_db, hits, last_sweep_id, status, last_seen, "
         "last_seen_epoch FROM signals WHERE node_id = ? AND freq_bucket IN (" +
         markers(n) + ")";
}

// The inner query finds the highest id per bucket and the join fetches the type of exactly that
// event. If a bucket has events with ids 4 and 9, only the one with id 9 is returned. A bucket
// without events gives no row, and one repeated as padding still gives one.
std::string latest_presence_events(std::size_t n) {
  return "SELECT e.freq_bucket, e.event_type FROM signal_presence_events e JOIN "
         "(SELECT MAX(id) AS id FROM signal_presence_events WHERE node_id = ? AND freq_bucket IN "
         "(" +
         markers(n) + ") GROUP BY freq_bucket) latest ON e.id = latest.id";
}

// The view points into a string that lives as long as the program. Both operands are const
// std::string objects, so the conditional makes no temporary that the view could outlive.
std::string_view signal_upsert(bool mysql) {
  return mysql ? kMysqlSignalUpsert : kSqliteSignalUpsert;
}
// The tail is MySQL syntax, so this form cannot run on SQLite.
storage::MultiRowInsert signal_upsert_rows() {
  return {kSignalInsertHead, kSignalUpsertRowColumns, kMysqlSignalUpsertTail};
}
// The empty third member means that no clause follows the rows: events are only inserted, never
// merged with stored ones.
storage::MultiRowInsert change_event_rows() { return {kChangeEventHead, kChangeEventColumns, {}}; }
// The head is cut from the single-row statement, so the two column lists cannot drift apart. The
// column count is written by hand and must follow any change.
storage::MultiRowInsert presence_event_rows() {
  return {kPresenceEventHead, kPresenceEventColumns, {}};
}

// Both dialects take the same 8 parameters, so the flag changes the text but not the binding.
std::string_view node_upsert_with_meta(bool mysql) {
  return mysql ? kMysqlNodeMeta : kSqliteNodeMeta;
}
std::string_view node_upsert_plain(bool mysql) {
  return mysql ? kMysqlNodePlain : kSqliteNodePlain;
}

}  // namespace quellor::ingest::sql
