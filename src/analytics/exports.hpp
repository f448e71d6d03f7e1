// The streamed listing exports: a CSV file and a GeoJSON feature collection, produced block by
// block from iter_filtered_signals_stream. The HTTP side (status line, headers, chunk framing,
// the terminating chunk) belongs to the route; these functions only hand over body pieces.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "analytics/signal_filters.hpp"
#include "storage/signal_database.hpp"

namespace quellor::analytics {

// Columns of the listing CSV, in file order. Listing keys not named here are not written.
// clang-format off
inline constexpr std::array<std::string_view, 35> CSV_EXPORT_COLUMNS = {
    "row_num", "sort_order", "id", "freq_mhz", "band", "subband", "reception_state", "power_db",
    "prev_power_db", "power_step_db", "power_trend", "avg_power_db", "peak_power_db",
    "min_power_db", "delta_from_peak_db", "delta_vs_node_db", "delta_vs_band_db",
    "delta_vs_all_db", "snr_db", "bandwidth_khz", "hits", "match_tag", "signal_type",
    "match_ref", "match_sim", "rf_diag", "status", "node_id", "lat", "lon", "alt", "age_sec",
    "pass_duration_sec", "first_seen", "last_seen"};
// clang-format on

inline constexpr std::string_view CSV_ACTIVE_NOW_FILE_NAME = "quellor_v2_8_active_now.csv";
inline constexpr std::string_view CSV_EXPORT_FILE_NAME = "quellor_v2_8_export.csv";
inline constexpr std::string_view GEOJSON_EXPORT_FILE_NAME = "quellor_v2_8_export.geojson";

// The CSV file name for a requested state: the active-now name for RECEIVING (trimmed, any
// case), else the export name.
std::string_view csv_export_file_name(std::string_view state);

// Receives one piece of the body; each call becomes one chunk. May throw (a client that went
// away), which ends the export.
using ChunkSink = std::function<void(std::string_view piece)>;

// The header line, then one piece per block of rows (35 columns each, CSV dialect of
// common/csv.hpp). Database errors pass on.
void write_csv_export(storage::SignalDatabase& db, const SignalFilter& filter, std::int64_t limit,
                      const ChunkSink& sink);

// `{"type":"FeatureCollection","features":[`, then one piece per block that yields at least one
// feature (rows without lat or lon are skipped; alt NULL or 0 becomes 0.0; features separated
// by commas across pieces; properties = the whole listing row), then `]}`. Database errors pass
// on.
void write_geojson_export(storage::SignalDatabase& db, const SignalFilter& filter,
                          std::int64_t limit, const ChunkSink& sink);

}  // namespace quellor::analytics
