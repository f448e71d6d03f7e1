// The baseline of the MariaDB ingest benchmark: the rows that a flush produces, sent straight
// to a MariaDB database with the server's schema, statement texts and batched writes
// (storage::insert_rows: the signal upserts, then the change events, in one transaction per
// flush), but without HTTP, JSON, normalization or the ingest bookkeeping (node rows, sweep
// numbers, stored-state reads, presence events).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodesim/node.hpp"
#include "nodesim/sweep_model.hpp"
#include "storage/db_config.hpp"
#include "storage/value.hpp"

namespace quellor::storage {
class MariaDbConnection;
}

namespace quellor::bench {

class MysqlDirectWriter {
 public:
  // Connects to `config`, a database with the server's schema, as the server does (session
  // settings included). Throws on any database error.
  explicit MysqlDirectWriter(const storage::DbConfig& config);
  ~MysqlDirectWriter();
  MysqlDirectWriter(const MysqlDirectWriter&) = delete;
  MysqlDirectWriter& operator=(const MysqlDirectWriter&) = delete;

  // One transaction: the server's signal upsert for every detection, with the values the
  // server stores for it, and a change event for every new signal and every power change of
  // at least 0.05 dB (decided from the last written power, kept in memory).
  void write_flush(const nodesim::NodeIdentity& node, std::int64_t pass,
                   const std::vector<nodesim::Detection>& detections);

  std::int64_t rows() const { return rows_; }
  std::int64_t change_events() const { return change_events_; }

 private:
  std::unique_ptr<storage::MariaDbConnection> conn_;
  std::vector<storage::Params> upserts_, changes_;
  // Last written power per node and bucket.
  std::unordered_map<std::string, std::unordered_map<std::int64_t, double>> last_power_;
  std::int64_t next_sort_order_ = 1;
  std::int64_t rows_ = 0;
  std::int64_t change_events_ = 0;
};

}  // namespace quellor::bench
