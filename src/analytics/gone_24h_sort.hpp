// Orderings of the missing-signals view's presence items (internal to gone_24h*.cpp). Each
// function reorders item indexes of `doc` in place; sorts are stable and descending unless
// `sort_dir` lower-cased is "asc".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analytics/gone_24h.hpp"

namespace quellor::analytics::gone_detail {

// The presence table: by last_seen (also any unknown key), freq_mhz, power_db, peak_power_db,
// hits, disappear_count (disappearances plus returns), gone_for_sec, node_id or match_tag, each
// with its tie key.
void sort_presence_table(const GoneDocument& doc, std::vector<std::uint32_t>& idx,
                         const std::string& sort_by, const std::string& sort_dir);

// The currently-off list: by gone_for_sec (also any unknown key), last_seen, freq_mhz or
// node_id, each with its tie key.
void sort_currently_off(const GoneDocument& doc, std::vector<std::uint32_t>& idx,
                        const std::string& sort_by, const std::string& sort_dir);

// A node's STILL GONE items reduced to the first kGoneNodeListLength by (gone_for_sec,
// freq_mhz) descending.
void keep_longest_missing(const GoneDocument& doc, std::vector<std::uint32_t>& idx);

// A node's STILL GONE items reduced to the first kGoneNodeListLength by the chart key of
// `chart_sort` (normalized), descending.
void keep_chart_sample(const GoneDocument& doc, std::vector<std::uint32_t>& idx,
                       const std::string& chart_sort);

}  // namespace quellor::analytics::gone_detail
