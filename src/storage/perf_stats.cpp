// Database performance statistics.
#include "storage/perf_stats.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/rounding.hpp"
#include "storage/row_readers.hpp"

namespace quellor::storage {
namespace {

// The error_code overload reports failure through `ec` instead of throwing, so an unreadable path
// counts as 0 bytes and the other statistics still come out.
double file_bytes(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0.0 : static_cast<double>(size);
}

// Failing to get a connection ends in the same 0.0 as a failing query, provided a std::exception
// is thrown, so the rest of the report survives it.
double mysql_size_bytes(SignalDatabase& db) {
  try {
    return db.with_conn([](Connection& conn) {
      // SUM over no tables is NULL, which COALESCE turns into 0.
      auto row = conn.execute(
                         "SELECT COALESCE(SUM(data_length + index_length), 0) AS n "
                         "FROM information_schema.TABLES WHERE table_schema = DATABASE()")
                     .fetchone();
      return row ? row_float(*row, "n", 0.0) : 0.0;
    });
  } catch (const std::exception&) {
    return 0.0;
  }
}

}  // namespace

Json get_perf_stats(SignalDatabase& db, maintenance::MemoryGovernor& governor) {
  const bool sqlite = db.backend() == "sqlite";
  const IngestTelemetry t = db.ingest_telemetry();
  const OptimizeStats opt = db.optimize_stats();
  const auto cutoff = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  std::int64_t recent = 0;
  for (const auto& [at, records] : t.recent) {
    if (at >= cutoff) recent += records;
  }

  Json out;
  out["backend"] = db.backend();
  out["db_size_mb"] =
      round_to((sqlite ? file_bytes(db.db_path()) : mysql_size_bytes(db)) / (1024.0 * 1024.0), 3);
  out["wal_size_kb"] = sqlite ? round_to(file_bytes(db.db_path() + "-wal") / 1024.0, 1) : 0.0;
  out["open_pool_connections"] = db.open_pool_connections();
  out["max_pool_connections"] = db.max_connections();
  out["total_ingested_records"] = t.total_ingested_records;
  out["total_ingest_batches"] = t.total_ingest_batches;
  // The divisor is at least 1, so there is no division by zero before the first batch; 250 ms over
  // 4 batches gives 62.5.
  out["avg_batch_ms"] = round_to(
      t.total_ingest_ms / static_cast<double>(std::max<std::int64_t>(1, t.total_ingest_batches)),
      2);
  // The divisor is the whole window even when ingest began later: 1,000 records that all arrived
  // in the last 2 s give 100.0, not 500.
  out["recent_10s_records_per_sec"] = round_to(static_cast<double>(recent) / 10.0, 1);
  out["optimize_runs"] = opt.runs;
  out["last_optimize_at"] = opt.last_at;
  out["last_optimize_ms"] = opt.last_ms;
  const maintenance::SqliteSizing& sizing = governor.sqlite_sizing();
  out["cache_mb_per_conn"] = sqlite ? sizing.cache_mb : 0;
  out["mmap_mb_per_conn"] = sqlite ? sizing.mmap_mb : 0;
  out["ram"] = governor.get_stats();
  return out;
}

}  // namespace quellor::storage
