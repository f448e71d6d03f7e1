// Top-N and scatter samples of one pass.
#include "analytics/signal_samples.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "analytics/signal_listing.hpp"
#include "common/text.hpp"

namespace quellor::analytics {
namespace {

// The comparison is inverted on purpose: the standard heap functions keep the greatest element
// under their comparator at the front, so with ">" the front is the lowest priority. wants() and
// push() depend on finding the next row to drop there.
bool heap_less(const SamplePriority& a, const SamplePriority& b) { return a > b; }

}  // namespace

std::string normalize_sample_sort(std::string_view sort) {
  std::string s = to_lower(trim(sort));
  for (std::string_view valid : VALID_SAMPLE_SORTS) {
    if (s == valid) return s;
  }
  return std::string(SAMPLE_MOST_CHANGED);
}

SamplePriority sample_priority(std::string_view sample_sort, bool receiving, double abs_step,
                               double seen, double peak, std::int64_t seq) {
  const double rec = receiving ? 1.0 : 0.0;
  // Negated so that the earlier row has the larger value: position 3 gives -3, which beats -7 from
  // position 7.
  const double order = -static_cast<double>(seq);
  if (sample_sort == SAMPLE_MOST_RECENT) return {rec, seen, abs_step, peak, order};
  // This order has only four keys; the trailing 0.0 fills the array and is equal for all rows, so
  // it decides nothing.
  if (sample_sort == SAMPLE_PEAK_POWER) return {rec, peak, seen, order, 0.0};
  return {rec, abs_step, seen, peak, order};
}

bool TopSample::wants(const SamplePriority& p) const {
  // Must come first: with a limit of 0 the heap stays empty, the size test fails, and front() on
  // an empty vector is undefined.
  if (limit_ == 0) return false;
  return heap_.size() < limit_ || p > heap_.front().prio;
}

void TopSample::push(const SamplePriority& p, SampledRow row) {
  if (!wants(p)) return;
  auto cmp = [](const Held& a, const Held& b) { return heap_less(a.prio, b.prio); };
  if (heap_.size() >= limit_) {
    // pop_heap moves the lowest priority to the back and repairs the rest, so pop_back must follow
    // it, not precede it.
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    heap_.pop_back();
  }
  heap_.push_back(Held{p, std::move(row)});
  std::push_heap(heap_.begin(), heap_.end(), cmp);
}

Json TopSample::finalize() const {
  // Sorting pointers avoids copying rows and leaves heap_ in heap order, so push() still works
  // after a call here.
  std::vector<const Held*> order;
  order.reserve(heap_.size());
  for (const Held& h : heap_) order.push_back(&h);
  std::sort(order.begin(), order.end(),
            [](const Held* a, const Held* b) { return a->prio > b->prio; });
  Json out = Json::array();
  for (const Held* h : order) {
    Json obj = Json::object();
    const storage::Row& r = h->row.row;
    for (std::size_t i = 0; i < r.size(); ++i) obj[r.column_name(i)] = value_json(r[i]);
    h->row.metrics.append_to(obj);
    out.push_back(std::move(obj));
  }
  return out;
}

void ScatterSample::offer(ScatterPoint point, std::mt19937_64& rng) {
  ++offered_;
  if (points_.size() < limit_) {
    points_.push_back(std::move(point));
    return;
  }
  // offered_ already counts this point, so the bounds are inclusive slots 0 to n-1. With a limit
  // of 100, the 101st point draws from 0 to 100 and is kept with chance 100/101.
  std::uniform_int_distribution<std::int64_t> pick(0, offered_ - 1);
  const std::int64_t j = pick(rng);
  if (j < static_cast<std::int64_t>(limit_))
    points_[static_cast<std::size_t>(j)] = std::move(point);
}

Json ScatterSample::to_json() const {
  Json out = Json::array();
  for (const ScatterPoint& p : points_) {
    out.push_back(Json{{"node_id", value_json(p.node_id)},
                       {"freq_mhz", value_json(p.freq_mhz)},
                       {"band", value_json(p.band)},
                       {"power_db", value_json(p.power_db)},
                       {"hits", value_json(p.hits)},
                       {"match_tag", value_json(p.match_tag)},
                       {"reception_state", std::string(p.reception_state)}});
  }
  return out;
}

}  // namespace quellor::analytics
