// Filter and sort builder for signal reads.
#include "analytics/signal_filters.hpp"

#include <algorithm>
#include <vector>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "ingest/status_words.hpp"

namespace quellor::analytics {
namespace {

// These stand in for sort keys that are not in the whitelist, so an unknown key changes the order
// but does not fail the request.
constexpr std::string_view kDefaultPrimary = "signals.freq_mhz";
constexpr std::string_view kDefaultSecondary = "signals.power_db";

// The stored band label a band filter selects, or "" for no band condition.
std::string_view band_label(std::string_view band) {
  // Matches exactly, in the short form or as the stored label. Any other text, \"ALL\" included,
  // adds no condition instead of an error.
  if (band == "1-1000" || band == BAND_1_1000) return BAND_1_1000;
  if (band == "1000-2000" || band == BAND_1000_2000) return BAND_1000_2000;
  if (band == "2000-6000" || band == BAND_2000_6000) return BAND_2000_6000;
  return {};
}

// "(?, ?, ...)" for the faded status words, which are appended to `params`.
std::string faded_list(storage::Params& params) {
  // Placeholders and parameters grow together, so a caller must invoke this at the point where the
  // list takes its place among the other `?` marks.
  std::string list = "(";
  for (std::size_t i = 0; i < ingest::FADED_STATUSES.size(); ++i) {
    list += i ? ", ?" : "?";
    params.emplace_back(ingest::FADED_STATUSES[i]);
  }
  list += ")";
  return list;
}

// Anything but \"desc\" in any case means ascending, and the result is one of two literals, so the
// client's text itself never reaches the SQL.
std::string_view direction_word(std::string_view dir) {
  return to_lower(dir) == "desc" ? "DESC" : "ASC";
}

}  // namespace

std::optional<std::string_view> sort_expression(std::string_view key) {
  for (const auto& [k, expr] : ALLOWED_SORT_COLUMNS) {
    if (k == key) return expr;
  }
  return std::nullopt;
}

SignalFilterSql build_signal_filter_sql(const SignalFilter& f, bool mysql) {
  SignalFilterSql out;
  std::vector<std::string> conds;

  out.now_ep = f.now_ep ? *f.now_ep : now_epoch();
  // With reference time 1000, a window of 300 gives 700 and a window of 0.5 is raised to one
  // second, giving 999. A window of zero or less gives 0, which no non-negative epoch falls below.
  const double cutoff =
      f.active_window_sec > 0 ? out.now_ep - std::max(1.0, f.active_window_sec) : 0.0;

  if (std::string_view label = band_label(trim_view(f.band)); !label.empty()) {
    conds.emplace_back("signals.band = ?");
    out.params.emplace_back(label);
  }

  const std::string state = to_upper(trim_view(f.state_filter));
  if (state == "RECEIVING") {
    // The NULL test is needed because NOT IN yields NULL for a NULL status and would drop the row.
    // The faded words are bound here, before the cutoff, matching the order of the placeholders.
    std::string not_faded =
        "(signals.status IS NULL OR UPPER(signals.status) NOT IN " + faded_list(out.params) + ")";
    if (f.sweep_only) {
      conds.push_back(std::move(not_faded));
    } else {
      conds.push_back("(" + not_faded + " AND signals.last_seen_epoch >= ?)");
      out.params.emplace_back(cutoff);
    }
  } else if (state == "PASSED") {
    // The list is built, and its words bound, before the cutoff is added. sweep_only plays no part
    // in this branch.
    conds.push_back("(UPPER(signals.status) IN " + faded_list(out.params) +
                    " OR signals.last_seen_epoch < ?)");
    out.params.emplace_back(cutoff);
  }

  // Only the comparison with the special words uses the upper-cased copy; the id is bound trimmed
  // but in its own case, since the match is exact.
  const std::string node = trim(f.node_filter);
  if (const std::string node_upper = to_upper(node);
      !node.empty() && node_upper != "ALL" && node_upper != "ALL_SEPARATED") {
    conds.emplace_back("signals.node_id = ?");
    out.params.emplace_back(node);
  }

  if (f.min_mhz) {
    conds.emplace_back("signals.freq_mhz >= ?");
    out.params.emplace_back(*f.min_mhz);
  }
  if (f.max_mhz) {
    conds.emplace_back("signals.freq_mhz <= ?");
    out.params.emplace_back(*f.max_mhz);
  }

  if (!f.search.empty()) {
    const std::string pattern = "%" + trim(f.search) + "%";
    const std::string_view freq_text =
        mysql ? "CAST(signals.freq_mhz AS CHAR)" : "CAST(signals.freq_mhz AS TEXT)";
    // SQLite's LIKE ignores the case of ASCII letters. MySQL's LIKE compares in the column's
    // binary collation, so both sides are lower-cased there to ignore case as well, while
    // accents and emoji still match only themselves.
    std::string cond = "(";
    // Each of the seven columns, and the frequency after them, has its own placeholder, so the
    // same pattern is bound eight times. A NULL column does not stop another from matching.
    for (std::string_view column :
         {"signals.match_tag", "signals.signal_type", "signals.match_ref", "signals.rf_diag",
          "signals.node_id", "signals.status", "signals.subband"}) {
      if (mysql) {
        cond.append("LOWER(").append(column).append(") LIKE LOWER(?) OR ");
      } else {
        cond.append(column).append(" LIKE ? OR ");
      }
      out.params.emplace_back(pattern);
    }
    cond.append(freq_text).append(" LIKE ?)");
    out.params.emplace_back(pattern);
    conds.push_back(std::move(cond));
  }

  // Joining with AND is correct only because each condition that contains OR carries its own
  // parentheses. Conditions are kept in the order their parameters were bound.
  for (std::size_t i = 0; i < conds.size(); ++i) {
    if (i) out.where += " AND ";
    out.where += conds[i];
  }

  const std::string_view primary = sort_expression(f.sort_by).value_or(kDefaultPrimary);
  const std::string_view secondary = sort_expression(f.secondary_sort).value_or(kDefaultSecondary);
  const std::string_view primary_word = direction_word(f.sort_dir);
  out.primary_dir = primary_word == "DESC" ? "desc" : "asc";
  out.order_by.append(primary).append(" ").append(primary_word);
  out.order_by.append(", ").append(secondary).append(" ").append(direction_word(f.secondary_dir));
  // The unique id breaks ties, so rows with equal sort values keep one order and a LIMIT cuts at a
  // repeatable place.
  out.order_by.append(", signals.id ASC");
  return out;
}

}  // namespace quellor::analytics
