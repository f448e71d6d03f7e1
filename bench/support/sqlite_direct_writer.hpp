// The baseline of the ingest benchmarks: the rows that a flush produces, written straight into
// a SQLite file by a prepared-statement loop, with the server's schema, connection settings and
// statement texts, but without HTTP, JSON, normalization or the ingest bookkeeping (node rows,
// sweep numbers, stored-state reads, presence events).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodesim/node.hpp"
#include "nodesim/sweep_model.hpp"

struct sqlite3_stmt;

namespace quellor::storage {
class SqliteConnection;
}

namespace quellor::bench {

class SqliteDirectWriter {
 public:
  // Creates `path` with the server's schema and opens it as the server opens its connections
  // (default RAM ceiling and pool size). Throws on any database error.
  explicit SqliteDirectWriter(const std::string& path);
  ~SqliteDirectWriter();
  SqliteDirectWriter(const SqliteDirectWriter&) = delete;
  SqliteDirectWriter& operator=(const SqliteDirectWriter&) = delete;

  // One transaction: the server's signal upsert for every detection, with the values the
  // server stores for it, and a change event for every new signal and every power change of
  // at least 0.05 dB (decided from the last written power, kept in memory). The running average
  // is computed from the written state kept in memory, as the server computes it from the
  // stored state.
  void write_flush(const nodesim::NodeIdentity& node, std::int64_t pass,
                   const std::vector<nodesim::Detection>& detections);

  std::int64_t rows() const { return rows_; }
  std::int64_t change_events() const { return change_events_; }

 private:
  void exec(const char* sql);

  std::unique_ptr<storage::SqliteConnection> conn_;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* change_ = nullptr;
  // Last written power, running average and hit count per node and bucket.
  struct Written {
    double power = 0.0;
    double avg = 0.0;
    std::int64_t hits = 0;
  };
  std::unordered_map<std::string, std::unordered_map<std::int64_t, Written>> last_power_;
  std::int64_t next_sort_order_ = 1;
  std::int64_t rows_ = 0;
  std::int64_t change_events_ = 0;
};

}  // namespace quellor::bench
