// SQLite memory figures of one pooled connection, derived from the RAM ceiling and the pool size.
// The memory governor owns these figures at run time; the connection opener applies them.
#pragma once

namespace quellor::maintenance {

// Budgets in MiB. Page cache and memory map are per connection; the heap limits are global to
// the SQLite engine of the process (every new connection sets them again to the same values).
struct SqliteSizing {
  int cache_mb = 0;
  int mmap_mb = 0;
  int soft_heap_mb = 0;
  int hard_heap_mb = 0;
};

// The RAM ceiling as the server uses it: never below 0.25 GB (NaN counts as 0.25).
double effective_max_ram_gb(double max_ram_gb);

// max_ram_gb (after effective_max_ram_gb) x 1024, rounded to 1 decimal.
double max_ram_mb_for(double max_ram_gb);

// Per-connection figures for `max_ram_gb` and a pool of `pool_size` connections (raised to at
// least 2): cache = int(mb x 0.08 / pool) in 8..48, mmap = int(mb x 0.20 / pool) in 32..128,
// soft heap = int(mb x 0.18) in 64..1152, hard heap = int(mb x 0.25) in 128..1536.
SqliteSizing sqlite_sizing_for(double max_ram_gb, int pool_size);

}  // namespace quellor::maintenance
