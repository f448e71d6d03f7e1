// The filter and sort builder: conditions in their fixed order, bound values, the sort whitelist
// and the direction words.
#include "analytics/signal_filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quellor::analytics {
namespace {

// A fixed reference time makes every cutoff an exact number that can be compared for equality.
constexpr double kNow = 1'700'000'000.0;
// The order matters: the words are bound one by one to the six placeholders of the state
// condition, and the tests compare the whole parameter list.
storage::Params faded_params() {
  return {"PASSED", "INACTIVE", "FADED", "EXPIRED", "LOST", "IDLE"};
}

// Sets only the reference time. Without it the builder would take the system clock and the
// expected cutoffs would change from run to run.
SignalFilter at_now() {
  SignalFilter f;
  f.now_ep = kNow;
  return f;
}

TEST(FilterBuilder, DefaultsHaveNoConditionAndTheDefaultOrder) {
  const SignalFilterSql sql = build_signal_filter_sql(at_now(), false);
  EXPECT_EQ(sql.where, "");
  // With no condition the clause is empty text, not a lone WHERE, so it can be appended to a
  // statement as it is.
  EXPECT_EQ(sql.where_clause(), "");
  EXPECT_TRUE(sql.params.empty());
  // The id comes last as a tie-breaker, which gives rows with equal sort values a fixed order.
  EXPECT_EQ(sql.order_by, "signals.freq_mhz ASC, signals.power_db DESC, signals.id ASC");
  EXPECT_EQ(sql.primary_dir, "asc");
  EXPECT_EQ(sql.now_ep, kNow);
}

TEST(FilterBuilder, ReferenceTimeDefaultsToNow) {
  SignalFilter f;
  const double before = static_cast<double>(std::time(nullptr));
  const SignalFilterSql sql = build_signal_filter_sql(f, false);
  // The clock read above drops fractions of a second, and a slow run may put time between the two
  // readings, hence the margins.
  EXPECT_GE(sql.now_ep, before - 1.0);
  EXPECT_LE(sql.now_ep, before + 5.0);
}

// Every condition at once: the text, the order of the conditions and of the bound values.
TEST(FilterBuilder, AllConditionsInOrderWithBoundValues) {
  // The texts carry blanks around them and the state is in lower case, so this also checks
  // trimming and that the state word is matched without regard to case.
  SignalFilter f = at_now();
  f.band = " 1000-2000 ";
  f.state_filter = " receiving ";
  f.node_filter = " rx-7 ";
  f.active_window_sec = 60.0;
  f.min_mhz = 1000.5;
  f.max_mhz = 1800.0;
  f.search = "  gsm ";
  for (bool mysql : {false, true}) {
    const SignalFilterSql sql = build_signal_filter_sql(f, mysql);
    const std::string cast =
        mysql ? "CAST(signals.freq_mhz AS CHAR)" : "CAST(signals.freq_mhz AS TEXT)";
    // MySQL's binary collation compares case; the search lower-cases both sides there.
    std::string search;
    for (const char* column :
         {"match_tag", "signal_type", "match_ref", "rf_diag", "node_id", "status", "subband"}) {
      // Every column ends in OR because the frequency, cast to text, follows as the eighth and
      // last alternative.
      search += mysql ? "LOWER(signals." + std::string(column) + ") LIKE LOWER(?) OR "
                      : "signals." + std::string(column) + " LIKE ? OR ";
    }
    EXPECT_EQ(sql.where,
              "signals.band = ? AND ((signals.status IS NULL OR UPPER(signals.status) NOT IN "
              "(?, ?, ?, ?, ?, ?)) AND signals.last_seen_epoch >= ?) AND signals.node_id = ? AND "
              "signals.freq_mhz >= ? AND signals.freq_mhz <= ? AND (" +
                  search + cast + " LIKE ?)");
    // The values must follow the placeholders from left to right: band, six state words, cutoff,
    // node, lowest and highest frequency, then the search pattern eight times. That makes 19
    // values, and a swap would bind one to the wrong column.
    storage::Params expected = {"1000-2000 MHz"};
    for (const auto& w : faded_params()) expected.push_back(w);
    expected.insert(expected.end(), {kNow - 60.0, "rx-7", 1000.5, 1800.0});
    for (int i = 0; i < 8; ++i) expected.emplace_back("%gsm%");
    EXPECT_EQ(sql.params, expected);
    EXPECT_EQ(sql.where_clause(), " WHERE " + sql.where);
  }
}

// A known range is accepted with or without its " MHz" ending and is bound in the full form.
// Anything else adds no condition and raises no error, so an unknown band lists all bands.
TEST(FilterBuilder, BandFilterIsExactAndCaseSensitive) {
  struct Case {
    std::string band;
    std::string label;  // "" = no condition
  } cases[] = {
      {"1-1000", "1-1000 MHz"},
      {"1-1000 MHz", "1-1000 MHz"},
      {"1000-2000", "1000-2000 MHz"},
      {"2000-6000 MHz", "2000-6000 MHz"},
      {"  2000-6000  ", "2000-6000 MHz"},
      {"ALL", ""},
      {"Other", ""},
      {"1-1000 mhz", ""},
      {"1-1000MHz", ""},
      {"'; DROP TABLE signals; --", ""},
  };
  for (const auto& c : cases) {
    SignalFilter f = at_now();
    f.band = c.band;
    const SignalFilterSql sql = build_signal_filter_sql(f, false);
    if (c.label.empty()) {
      EXPECT_EQ(sql.where, "") << c.band;
      EXPECT_TRUE(sql.params.empty()) << c.band;
    } else {
      EXPECT_EQ(sql.where, "signals.band = ?") << c.band;
      EXPECT_EQ(sql.params, storage::Params{c.label}) << c.band;
    }
  }
}

TEST(FilterBuilder, StateConditionsAndCutoff) {
  // The NULL test is needed because NOT IN yields NULL, not true, for a missing status, and such
  // rows would drop out of the result.
  const std::string not_faded =
      "(signals.status IS NULL OR UPPER(signals.status) NOT IN (?, ?, ?, ?, ?, ?))";
  const std::string faded = "UPPER(signals.status) IN (?, ?, ?, ?, ?, ?)";
  // RECEIVING needs a status that is not faded and a recent sighting; PASSED needs a faded status
  // or an old sighting. A window of zero or less puts the cutoff at 0, so age excludes no row seen
  // since the epoch. The sweep flag removes the age test from RECEIVING only.
  struct Case {
    std::string state;
    double window;
    bool sweep_only;
    std::string where;
    std::optional<double> cutoff;  // the last bound value, when there is one
  } cases[] = {
      {"RECEIVING", 300.0, false, "(" + not_faded + " AND signals.last_seen_epoch >= ?)",
       kNow - 300.0},
      {"receiving", 0.5, false, "(" + not_faded + " AND signals.last_seen_epoch >= ?)",
       kNow - 1.0},  // the window is at least one second
      {"RECEIVING", 0.0, false, "(" + not_faded + " AND signals.last_seen_epoch >= ?)", 0.0},
      {"RECEIVING", -5.0, false, "(" + not_faded + " AND signals.last_seen_epoch >= ?)", 0.0},
      {" Receiving ", 300.0, true, not_faded, std::nullopt},  // latest sweep: no age test
      {"PASSED", 120.0, false, "(" + faded + " OR signals.last_seen_epoch < ?)", kNow - 120.0},
      {"passed", 120.0, true, "(" + faded + " OR signals.last_seen_epoch < ?)", kNow - 120.0},
      {"ALL", 300.0, false, "", std::nullopt},
      {"ACTIVE", 300.0, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SignalFilter f = at_now();
    f.state_filter = c.state;
    f.active_window_sec = c.window;
    f.sweep_only = c.sweep_only;
    const SignalFilterSql sql = build_signal_filter_sql(f, false);
    EXPECT_EQ(sql.where, c.where) << c.state << " " << c.window;
    // ALL and words that are not a known state add neither text nor values.
    if (c.where.empty()) {
      EXPECT_TRUE(sql.params.empty());
      continue;
    }
    // The six words are bound before the cutoff because their placeholders come first in both
    // conditions.
    storage::Params expected = faded_params();
    if (c.cutoff) expected.emplace_back(*c.cutoff);
    EXPECT_EQ(sql.params, expected) << c.state << " " << c.window;
  }
}

// Names are trimmed at the ends but keep blanks inside. ALL and ALL_SEPARATED, in any case, and
// blank text mean every node. Quotes need no treatment because the name is bound as a value and
// never joined to the SQL.
TEST(FilterBuilder, NodeFilter) {
  struct Case {
    std::string node;
    std::optional<std::string> bound;
  } cases[] = {
      {"rx-1", "rx-1"},
      {"  rx 2 ", "rx 2"},
      {"ALL", std::nullopt},
      {"all", std::nullopt},
      {" ALL_SEPARATED", std::nullopt},
      {"all_separated", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"x' OR '1'='1", "x' OR '1'='1"},
  };
  for (const auto& c : cases) {
    SignalFilter f = at_now();
    f.node_filter = c.node;
    const SignalFilterSql sql = build_signal_filter_sql(f, false);
    if (c.bound) {
      EXPECT_EQ(sql.where, "signals.node_id = ?") << c.node;
      EXPECT_EQ(sql.params, storage::Params{*c.bound}) << c.node;
    } else {
      EXPECT_EQ(sql.where, "") << c.node;
    }
  }
}

// The text is trimmed and put between two percent signs, otherwise as typed: "%" is bound as
// "%%%".
TEST(FilterBuilder, SearchBindsTheTextEightTimesAndNeverWritesIt) {
  for (std::string text : {"%", "a_b", "'; DROP TABLE signals; --", " 433.9 "}) {
    SignalFilter f = at_now();
    f.search = text;
    const SignalFilterSql sql = build_signal_filter_sql(f, false);
    // One value for each of the seven text columns and one for the frequency. The assertion stops
    // the test here if a column was added without its value.
    ASSERT_EQ(sql.params.size(), 8u) << text;
    const std::string trimmed = text == " 433.9 " ? "433.9" : text;
    for (const auto& p : sql.params) EXPECT_EQ(p, storage::Value("%" + trimmed + "%"));
    EXPECT_EQ(sql.where.find(trimmed), std::string::npos) << "client text in SQL: " << sql.where;
    // The number of placeholders must equal the number of bound values, or the statement could not
    // be executed.
    EXPECT_EQ(std::count(sql.where.begin(), sql.where.end(), '?'), 8);
  }
}

// A direction is descending only when it is exactly "desc" in any case. Other words, empty text
// and " desc" with its leading blank all mean ascending. An unknown key falls back to frequency as
// first sort or power as second, and keeps the requested direction: noise_floor_db with "desc"
// sorts by frequency descending.
TEST(FilterBuilder, SortWhitelistAndDirections) {
  struct Case {
    std::string sort_by, sort_dir, secondary, secondary_dir;
    std::string order_by;
    std::string primary_dir;
  } cases[] = {
      {"power_db", "DESC", "hits", "asc", "signals.power_db DESC, signals.hits ASC, signals.id ASC",
       "desc"},
      {"band", "desc", "freq_mhz", "Desc",
       "CASE signals.band WHEN '1-1000 MHz' THEN 1 WHEN '1000-2000 MHz' THEN 2 WHEN "
       "'2000-6000 MHz' THEN 3 ELSE 4 END DESC, signals.freq_mhz DESC, signals.id ASC",
       "desc"},
      {"subband", "asc", "last_seen", "desc",
       "signals.freq_mhz ASC, signals.last_seen_epoch DESC, signals.id ASC", "asc"},
      {"first_seen", "up", "sort_order", "",
       "signals.first_seen_epoch ASC, signals.sort_order "
       "ASC, signals.id ASC",
       "asc"},
      // Unknown keys fall back; hostile keys and directions never reach the text.
      {"noise_floor_db", "desc", "bogus", "desc",
       "signals.freq_mhz DESC, signals.power_db DESC, signals.id ASC", "desc"},
      {"freq_mhz; DROP TABLE signals", "desc; DROP TABLE signals", "id--", " desc",
       "signals.freq_mhz ASC, signals.power_db ASC, signals.id ASC", "asc"},
      {"FREQ_MHZ", "asc", "Power_db", "desc",
       "signals.freq_mhz ASC, signals.power_db DESC, signals.id ASC", "asc"},
  };
  for (const auto& c : cases) {
    SignalFilter f = at_now();
    f.sort_by = c.sort_by;
    f.sort_dir = c.sort_dir;
    f.secondary_sort = c.secondary;
    f.secondary_dir = c.secondary_dir;
    const SignalFilterSql sql = build_signal_filter_sql(f, true);
    EXPECT_EQ(sql.order_by, c.order_by) << c.sort_by;
    EXPECT_EQ(sql.order_clause(), " ORDER BY " + c.order_by);
    // Reports the direction actually used, in lower case, even when the request held something
    // else.
    EXPECT_EQ(sql.primary_dir, c.primary_dir) << c.sort_dir;
  }
}

TEST(FilterBuilder, EveryWhitelistedKeySortsByItsExpression) {
  // Fixes the size of the whitelist, so adding or removing a sort key has to be a deliberate
  // change here too.
  ASSERT_EQ(ALLOWED_SORT_COLUMNS.size(), 24u);
  for (const auto& [key, expr] : ALLOWED_SORT_COLUMNS) {
    SignalFilter f = at_now();
    f.sort_by = std::string(key);
    // The same key serves as both sorts, which shows the default directions side by side:
    // ascending for the first, descending for the second.
    f.secondary_sort = std::string(key);
    const SignalFilterSql sql = build_signal_filter_sql(f, false);
    const std::string e(expr);
    EXPECT_EQ(sql.order_by, e + " ASC, " + e + " DESC, signals.id ASC") << key;
  }
  EXPECT_EQ(sort_expression("last_seen"), "signals.last_seen_epoch");
  EXPECT_EQ(sort_expression("lat"), "signals.lat");
  // An unknown or empty key gives no expression, so a caller can tell it apart from a real column
  // and choose a fallback.
  EXPECT_FALSE(sort_expression("freq_bucket").has_value());
  EXPECT_FALSE(sort_expression("").has_value());
}

}  // namespace
}  // namespace quellor::analytics
