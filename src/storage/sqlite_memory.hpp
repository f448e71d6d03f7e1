// SQLite's heap, counted without a lock. The engine's own memory statistics serialize every
// allocation of every connection on one process-wide mutex; with several readers streaming and
// the ingest writer running, the writer spends much of its time waiting on that mutex (the
// engine here is built without per-connection lookaside memory, so every small allocation goes
// through it). install() replaces the engine's allocator by one that counts bytes in an atomic
// and turns the engine's statistics off; the hard heap limit is enforced here instead, with the
// value the connection PRAGMAs set.
#pragma once

#include <cstdint>

namespace quellor::storage::sqlite_memory {

// Installs the counting allocator once per process. Must run before the engine initializes; it
// runs during static initialization of any program that opens SQLite connections, and
// SqliteConnection::open calls it again. When the engine is already initialized it leaves the
// engine's own allocator in place and returns false. Thread-safe.
bool install();
// Whether the counting allocator is in use.
bool installed();
// Bytes the engine holds now (0 when not installed).
std::int64_t used();
// Allocations that would take the total above `bytes` fail, and the engine reports that it is
// out of memory; 0 removes the limit. Like the engine's hard heap limit, process-wide.
void set_hard_limit(std::int64_t bytes);
std::int64_t hard_limit();

}  // namespace quellor::storage::sqlite_memory
