// Constants shared by every layer: defaults, limits, band names and built-in settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quellor {

inline constexpr double DEFAULT_ACTIVE_WINDOW_SEC = 300.0;
inline constexpr double DEFAULT_AUTO_SNAPSHOT_SEC = 180.0;
inline constexpr double DEFAULT_AUTO_OPTIMIZE_SEC = 600.0;
inline constexpr int MAX_POOL_CONNECTIONS = 12;
inline constexpr int STREAM_CHUNK_ROWS = 2000;
inline constexpr int MAX_ANALYTICS_SCATTER_PER_NODE = 2000;
inline constexpr double TREND_EPSILON = 0.05;
inline constexpr std::int64_t MAX_SAFE_BIGINT = 9'000'000'000'000'000'000LL;
inline constexpr int CHANGE_LOG_RETENTION_DAYS = 14;

inline constexpr std::string_view BAND_1_1000 = "1-1000 MHz";
inline constexpr std::string_view BAND_1000_2000 = "1000-2000 MHz";
inline constexpr std::string_view BAND_2000_6000 = "2000-6000 MHz";
inline constexpr std::string_view BAND_OTHER = "Other";

// Built-in defaults of the settings that may also come from the environment.
inline constexpr double BUILTIN_MAX_RAM_GB = 5.0;
inline constexpr double BUILTIN_NODE_TIMEOUT_SEC = 120.0;
inline constexpr int BUILTIN_GONE_AFTER_SWEEPS = 3;
inline constexpr double BUILTIN_GONE_MIN_SEC = 0.0;
inline constexpr std::string_view BUILTIN_REPORTS_DIR = "reports_24h";

}  // namespace quellor
