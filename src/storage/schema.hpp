// The database schema: the ten tables, their indexes and foreign keys, and the steps that
// create a missing schema or bring an older one up to date at every start. Every step is
// idempotent; the schema carries no version number.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.hpp"

namespace quellor::storage {

// The tables the MySQL analysis and optimization run over (eight of the ten, in this order).
inline constexpr std::array<std::string_view, 8> ALL_DB_TABLES = {
    "signals",
    "nodes",
    "history_snapshots",
    "match_hit_history",
    "node_history_snapshots",
    "node_match_hit_history",
    "signal_history_archive",
    "signal_change_events",
};

// All ten tables in creation order.
inline constexpr std::array<std::string_view, 10> SCHEMA_TABLES = {
    "signals",
    "nodes",
    "history_snapshots",
    "match_hit_history",
    "node_history_snapshots",
    "node_match_hit_history",
    "signal_history_archive",
    "signal_change_events",
    "signal_presence_events",
    "gone_reports_24h",
};

// A counter column the MySQL migration widens to BIGINT, with its default.
struct BigintMigration {
  std::string_view table;
  std::string_view column;
  int default_value;
};
extern const std::array<BigintMigration, 39> MYSQL_BIGINT_MIGRATIONS;

// Creates or migrates the SQLite schema on `conn`, which must be inside the schema write
// transaction: tables, column additions, NULL repairs, removal of duplicate signals (the
// largest id per node and bucket survives), the per-node history backfill, then the indexes
// (the unique one only after the duplicates are gone). Throws DbError on any failure.
void init_schema_sqlite(Connection& conn);

// Creates or migrates the MySQL schema on `conn` (inside the schema transaction; DDL commits
// by itself): the ten tables with their indexes and foreign keys, in the server's binary
// collation (mysql_binary_collation) and with the text widths of text_widths.hpp; the
// collation, sweep-column, BIGINT and index migrations (each printing its console line when it
// changed something), then the per-node history backfill. Throws DbError on any failure that
// is not ignored by design.
void init_schema_mysql(Connection& conn);

// The collation of every MySQL table: the first of utf8mb4_nopad_bin, utf8mb4_0900_bin and
// utf8mb4_bin the server has. Texts then compare, group and sort by their bytes (code points)
// as on SQLite: keys and filters never fold case, accents or emoji, and sorting is byte order.
// The NO PAD collations also keep "a" and "a " apart, as SQLite does.
std::string mysql_binary_collation(Connection& conn);

// Converts every table of the schema whose default or any text column is not in `collation`
// (tables of an older server took the database's default, usually utf8mb4_general_ci) with
// ALTER TABLE ... CONVERT TO CHARACTER SET utf8mb4 COLLATE `collation`, and prints
// "MySQL collation migration applied (<collation>): <tables>" when it converted any. Before
// converting anything it checks every unique key that has a text column for rows that would
// become one key under `collation`; if there are any, it converts nothing and throws DbError
// naming the table, the key and the colliding values, which stops start-up. Returns the
// converted tables. `collation` must be one of the three above (std::invalid_argument).
std::vector<std::string> migrate_mysql_collation_locked(Connection& conn,
                                                        std::string_view collation);

// Adds missing sweep/heartbeat columns of signals and nodes; returns "table.column" names.
std::vector<std::string> migrate_mysql_sweep_columns_locked(Connection& conn);
// Widens 32-bit (or smaller) counter columns of MYSQL_BIGINT_MIGRATIONS; returns the names.
std::vector<std::string> migrate_mysql_int_columns_to_bigint_locked(Connection& conn);
// Adds missing secondary indexes; returns "table.index" names of those added.
std::vector<std::string> migrate_mysql_indexes_locked(Connection& conn);

// Fills node_history_snapshots and node_match_hit_history for every archived snapshot that has
// archive rows but no per-node history yet. Returns the number of snapshots filled.
int backfill_node_history_locked(Connection& conn);

}  // namespace quellor::storage
