// The aggregate figures of a history snapshot and the two ways of computing them: grouped
// queries inside the database over the `signals` table, or accumulation over rows given in
// memory. Used by history_snapshots.cpp, which writes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "storage/value.hpp"

namespace quellor::storage {
class SignalDatabase;
}

namespace quellor::analytics {

// Figures of one group of rows (all rows, one tag, one node, or one node and tag), with means
// and extremes already rounded. The per-node fields are filled for node groups only.
struct GroupFigures {
  std::string node_id;
  std::string match_tag;
  std::int64_t count = 0;
  std::int64_t receiving = 0;
  std::int64_t hits = 0;
  std::optional<double> avg_power;
  std::optional<double> peak_power;
  std::array<std::int64_t, 3> band_hits{};  // 1-1000, 1000-2000, 2000-6000 MHz

  std::int64_t receiving_hits = 0;
  std::optional<double> receiving_avg_power;
  std::optional<double> passed_avg_power;
  std::optional<double> receiving_peak_power;
  std::optional<double> passed_peak_power;
  std::optional<double> avg_snr;
  std::optional<double> avg_pass_duration;
  std::int64_t rising = 0;
  std::int64_t lowering = 0;

  std::int64_t passed() const { return std::max<std::int64_t>(0, count - receiving); }
  std::int64_t passed_hits() const { return std::max<std::int64_t>(0, hits - receiving_hits); }
  std::int64_t steady() const { return std::max<std::int64_t>(0, count - rising - lowering); }
};

struct Aggregates {
  GroupFigures header;
  std::vector<GroupFigures> by_tag;
  std::vector<GroupFigures> by_node;
  std::vector<GroupFigures> by_node_tag;
};

// The four aggregate queries (header, per tag, per node, per node and tag) on one pooled
// connection, in autocommit: no transaction and no write lock, so ingests that commit between
// the statements may show in some groups and not in others. A row is receiving when its status
// is not a faded word and it was last seen at or after `cutoff`. nullopt when the table has no
// rows. Database errors are passed on. Thread-safe.
std::optional<Aggregates> read_table_aggregates(storage::SignalDatabase& db, double cutoff);

// Classifies every row (a JSON object of signal columns; anything else reads as a row of NULLs)
// at `moment` by the reception rule with `active_window_sec`, and accumulates the four groups;
// per-node figures come from the row statistics accumulator. With `archive`, also appends each
// row's signal_history_archive values in column order, the snapshot id (first) left NULL.
// nullopt when there are no rows. Pure apart from `archive`.
std::optional<Aggregates> aggregate_rows(const std::vector<Json>& rows, double moment,
                                         double active_window_sec,
                                         std::vector<storage::Params>* archive);

}  // namespace quellor::analytics
