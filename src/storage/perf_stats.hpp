// Database performance statistics: file sizes, pool, ingest and optimization counters, the
// per-connection SQLite sizing and the memory statistics.
#pragma once

#include "common/json.hpp"
#include "maintenance/memory_governor.hpp"
#include "storage/signal_database.hpp"

namespace quellor::storage {

// {backend, db_size_mb, wal_size_kb, open_pool_connections, max_pool_connections,
//  total_ingested_records, total_ingest_batches, avg_batch_ms, recent_10s_records_per_sec,
//  optimize_runs, last_optimize_at, last_optimize_ms, cache_mb_per_conn, mmap_mb_per_conn, ram}.
// SQLite sizes come from the database file and its "-wal" file (0 when missing); MySQL's size is
// the data and index length of the configured database's tables, 0.0 when that query fails,
// and its WAL size is 0.0. Thread-safe; on MySQL it borrows one pooled connection.
Json get_perf_stats(SignalDatabase& db, maintenance::MemoryGovernor& governor);

}  // namespace quellor::storage
