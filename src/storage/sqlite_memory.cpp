/*
 * Gives SQLite a malloc-based allocator that puts a size header in front of each block, so one
 * atomic byte total can follow allocating, resizing and freeing without a lock. The x_ functions
 * form the method table that install() registers, which has to happen before the engine
 * initializes. Growth is checked against the limit first, and a refusal is a null return. Only
 * requested sizes are counted, not the headers.
 */
#include "storage/sqlite_memory.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace quellor::storage::sqlite_memory {

namespace {

std::atomic<std::int64_t> g_used{0};
std::atomic<std::int64_t> g_limit{0};
std::atomic<bool> g_installed{false};

// Each block starts with its size; 16 bytes keep malloc's alignment for the engine's data.
struct alignas(16) Header {
  std::int64_t size;
};
static_assert(sizeof(Header) == 16);

// A limit of 0 means none, and shrinking always passes. With limit 100 and 90 bytes in use, growth
// of 10 passes and 11 is refused.
bool over_limit(std::int64_t growth) {
  const std::int64_t limit = g_limit.load(std::memory_order_relaxed);
  return limit > 0 && growth > 0 && g_used.load(std::memory_order_relaxed) + growth > limit;
}

void* x_malloc(int n) {
  if (n <= 0 || over_limit(n)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + static_cast<std::size_t>(n)));
  if (h == nullptr) return nullptr;
  h->size = n;
  g_used.fetch_add(n, std::memory_order_relaxed);
  // The engine gets the address just past the header; x_free, x_realloc and x_size step back one
  // Header to find it.
  return h + 1;
}

void x_free(void* p) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  g_used.fetch_sub(h->size, std::memory_order_relaxed);
  std::free(h);
}

void* x_realloc(void* p, int n) {
  if (p == nullptr) return x_malloc(n);
  if (n <= 0) return nullptr;
  Header* h = static_cast<Header*>(p) - 1;
  const std::int64_t old = h->size;
  if (over_limit(n - old)) return nullptr;
  auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + static_cast<std::size_t>(n)));
  if (moved == nullptr) return nullptr;  // the old block stays valid and counted
  moved->size = n;
  g_used.fetch_add(n - old, std::memory_order_relaxed);
  return moved + 1;
}

int x_size(void* p) {
  return p == nullptr ? 0 : static_cast<int>((static_cast<Header*>(p) - 1)->size);
}

// Rounds up to a multiple of 8: 13 + 7 = 20, and clearing the low three bits gives 16.
int x_roundup(int n) { return (n + 7) & ~7; }
int x_init(void*) { return SQLITE_OK; }
void x_shutdown(void*) {}

}  // namespace

bool install() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const sqlite3_mem_methods methods = {x_malloc,  x_free, x_realloc,  x_size,
                                                x_roundup, x_init, x_shutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) return;
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    g_installed = true;
  });
  return g_installed;
}

// Before main: no test or tool can initialize the engine first by calling into it directly.
[[maybe_unused]] const bool kInstalledAtStart = install();

bool installed() { return g_installed; }
std::int64_t used() { return g_used.load(std::memory_order_relaxed); }
void set_hard_limit(std::int64_t bytes) { g_limit.store(bytes > 0 ? bytes : 0); }
std::int64_t hard_limit() { return g_limit.load(); }

}  // namespace quellor::storage::sqlite_memory
