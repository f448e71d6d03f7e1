// SQLite memory figures derived from the RAM ceiling.
#include "maintenance/memory_sizing.hpp"

#include <algorithm>
#include <cmath>

#include "common/rounding.hpp"

namespace quellor::maintenance {
namespace {

// Integer part of `v`, limited to lo..hi; computed in double so huge values cannot overflow.
int clamp_trunc(double v, int lo, int hi) {
  double t = std::trunc(v);
  if (!(t >= lo)) return lo;  // also NaN
  if (t > hi) return hi;
  return static_cast<int>(t);
}

}  // namespace

double effective_max_ram_gb(double max_ram_gb) {
  if (!(max_ram_gb >= 0.25)) return 0.25;
  return max_ram_gb;
}

double max_ram_mb_for(double max_ram_gb) {
  double mb = effective_max_ram_gb(max_ram_gb) * 1024.0;
  if (!std::isfinite(mb)) return mb;
  return round_to(mb, 1);
}

SqliteSizing sqlite_sizing_for(double max_ram_gb, int pool_size) {
  const double mb = max_ram_mb_for(max_ram_gb);
  const double pool = std::max(2, pool_size);
  SqliteSizing s;
  s.cache_mb = clamp_trunc(mb * 0.08 / pool, 8, 48);
  s.mmap_mb = clamp_trunc(mb * 0.20 / pool, 32, 128);
  s.soft_heap_mb = clamp_trunc(mb * 0.18, 64, 1152);
  s.hard_heap_mb = clamp_trunc(mb * 0.25, 128, 1536);
  return s;
}

}  // namespace quellor::maintenance
