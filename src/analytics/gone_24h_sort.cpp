// Orderings of presence items: the presence table, the currently-off list and the per-node
// lists. Every sort is stable, so items equal on a key keep their order of creation.
#include "analytics/gone_24h_sort.hpp"

#include <algorithm>
#include <tuple>

#include "common/text.hpp"

namespace quellor::analytics::gone_detail {
namespace {

// Stable sort of item indexes by a key, descending unless `ascending`.
template <class Key>
void sort_items(std::vector<std::uint32_t>& idx, const std::vector<PresenceItem>& items,
                bool ascending, Key key) {
  // Only the indexes move, so `items` stays untouched and every entry of `idx` must be a valid
  // position in it.
  std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) {
    // Descending order swaps the operands instead of negating the result: equal keys then still
    // compare false both ways, which std::stable_sort requires and which keeps ties in input
    // order. The swap covers the whole tuple, so a tie key runs in the same direction as the main
    // key.
    return ascending ? key(items[a]) < key(items[b]) : key(items[b]) < key(items[a]);
  });
}

}  // namespace

void sort_presence_table(const GoneDocument& doc, std::vector<std::uint32_t>& idx,
                         const std::string& sort_by, const std::string& sort_dir) {
  // Any text other than "asc" in some mix of case, the empty text included, sorts descending.
  const bool asc = to_lower(sort_dir) == "asc";
  const auto& items = doc.items;
  // The explicit reference return type matters: std::tie binds only to lvalues, so a lambda
  // returning the string by value would not compile in the keys below.
  auto node = [&](const PresenceItem& i) -> const std::string& { return doc.text(i.node); };
  auto tag = [&](const PresenceItem& i) -> const std::string& { return doc.text(i.match_tag); };
  const std::string& s = sort_by;
  if (s == "freq_mhz") {
    sort_items(idx, items, asc,
               [&](const PresenceItem& i) { return std::tie(i.freq_mhz, node(i)); });
  } else if (s == "power_db") {
    sort_items(idx, items, asc, [](const PresenceItem& i) {
      return std::make_tuple(i.power_db, i.last_seen_epoch);
    });
  } else if (s == "peak_power_db") {
    sort_items(idx, items, asc, [](const PresenceItem& i) {
      return std::make_tuple(i.peak_power_db, i.last_seen_epoch);
    });
  } else if (s == "hits") {
    sort_items(idx, items, asc,
               [](const PresenceItem& i) { return std::make_tuple(i.hits, i.last_seen_epoch); });
  } else if (s == "disappear_count") {
    sort_items(idx, items, asc, [](const PresenceItem& i) {
      // Both kinds of change count alike: an item with 1 disappearance and 3 returns (4) ranks
      // above one with 3 disappearances and no return (3) when descending.
      return std::make_tuple(i.disappear_count + i.return_count, i.last_seen_epoch);
    });
  } else if (s == "gone_for_sec") {
    sort_items(idx, items, asc, [](const PresenceItem& i) {
      return std::make_tuple(i.gone_for_sec, i.last_seen_epoch);
    });
  } else if (s == "node_id") {
    sort_items(idx, items, asc,
               [&](const PresenceItem& i) { return std::tie(node(i), i.freq_mhz); });
  } else if (s == "match_tag") {
    sort_items(idx, items, asc,
               [&](const PresenceItem& i) { return std::tie(tag(i), i.last_seen_epoch); });
  } else {
    // "last_seen" has no branch of its own and lands here together with unknown keys.
    sort_items(idx, items, asc, [](const PresenceItem& i) {
      return std::make_tuple(i.last_seen_epoch, i.freq_mhz);
    });
  }
}

void sort_currently_off(const GoneDocument& doc, std::vector<std::uint32_t>& idx,
                        const std::string& sort_by, const std::string& sort_dir) {
  const bool asc = to_lower(sort_dir) == "asc";
  const auto& items = doc.items;
  auto node = [&](const PresenceItem& i) -> const std::string& { return doc.text(i.node); };
  const std::string& s = sort_by;
  if (s == "last_seen") {
    sort_items(idx, items, asc, [](const PresenceItem& i) {
      return std::make_tuple(i.last_seen_epoch, i.freq_mhz);
    });
  } else if (s == "freq_mhz") {
    sort_items(idx, items, asc,
               [&](const PresenceItem& i) { return std::tie(i.freq_mhz, node(i)); });
  } else if (s == "node_id") {
    sort_items(idx, items, asc,
               [&](const PresenceItem& i) { return std::tie(node(i), i.freq_mhz); });
  } else {
    // "gone_for_sec" is handled by this fallback, so a misspelt key gives the same order as that
    // one.
    sort_items(idx, items, asc,
               [](const PresenceItem& i) { return std::make_tuple(i.gone_for_sec, i.freq_mhz); });
  }
}

void keep_chart_sample(const GoneDocument& doc, std::vector<std::uint32_t>& idx,
                       const std::string& chart_sort) {
  const auto& items = doc.items;
  if (chart_sort == "most_flapping") {
    // With equal change counts the longer total absence wins, and only then the later detection:
    // (5, 600 s) comes before (5, 300 s) whatever their last detections are.
    sort_items(idx, items, false, [](const PresenceItem& i) {
      return std::make_tuple(i.disappear_count + i.return_count, i.total_absent_sec,
                             i.last_seen_epoch);
    });
  } else if (chart_sort == "longest_absent") {
    sort_items(idx, items, false, [](const PresenceItem& i) {
      return std::make_tuple(i.total_absent_sec, i.gone_for_sec, i.last_seen_epoch);
    });
  } else if (chart_sort == "peak_power") {
    sort_items(idx, items, false, [](const PresenceItem& i) {
      return std::make_tuple(i.peak_power_db, i.power_db, i.last_seen_epoch);
    });
  } else {
    // Any other chart key ranks by newest detection, then by the number of disappearances.
    sort_items(idx, items, false, [](const PresenceItem& i) {
      return std::make_tuple(i.last_seen_epoch, i.disappear_count);
    });
  }
  // Cutting after the sort keeps the top entries. The size test is needed because resize on a
  // shorter list would grow it with zeros, which would be read as repeated references to item 0.
  if (idx.size() > kGoneNodeListLength) idx.resize(kGoneNodeListLength);
}

void keep_longest_missing(const GoneDocument& doc, std::vector<std::uint32_t>& idx) {
  // The direction is fixed to descending, since the cut below must drop the shortest absences.
  sort_items(idx, doc.items, false,
             [](const PresenceItem& i) { return std::make_tuple(i.gone_for_sec, i.freq_mhz); });
  if (idx.size() > kGoneNodeListLength) idx.resize(kGoneNodeListLength);
}

}  // namespace quellor::analytics::gone_detail
