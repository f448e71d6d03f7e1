// Writer of the Prometheus text exposition format 0.0.4: metric families with their HELP and
// TYPE lines, samples with escaped label values, histograms with cumulative buckets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/metrics/registry.hpp"

namespace quellor::server::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// A label value with `\`, `"` and line feed escaped as `\\`, `\"` and `\n`.
std::string escape_label_value(std::string_view value);

class ExpositionWriter {
 public:
  // Starts a family: its HELP (escaped) and TYPE lines. `type` is counter, gauge or histogram.
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);
  void sample(std::string_view name, const Labels& labels, std::int64_t value);
  // The _bucket (cumulative, ending in le="+Inf"), _sum and _count samples of one histogram.
  void histogram(std::string_view name, const Labels& labels, const DurationHistogram& h);

  const std::string& text() const { return out_; }

 private:
  void sample_text(std::string_view name, const Labels& labels, std::string_view value);
  std::string out_;
};

}  // namespace quellor::server::metrics
