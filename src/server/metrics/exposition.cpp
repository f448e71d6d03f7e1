/*
 * Builds metrics text in the Prometheus exposition format by appending to one output string. A
 * family call writes the HELP and TYPE lines, and its samples should follow directly, as the order
 * of calls is the order of the text. Numeric samples and histograms all end in sample_text, which
 * writes one line with its labels escaped.
 */
#include "server/metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quellor::server::metrics {

namespace {

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  // The format spells infinity "+Inf" and "-Inf", whereas fmt would print "inf".
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// HELP text escapes only the backslash and the line feed.
std::string escape_help(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // A single pass over the input, so a backslash added by an escape is never escaped again.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void ExpositionWriter::family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name, type);
}

void ExpositionWriter::sample_text(std::string_view name, const Labels& labels,
                                   std::string_view value) {
  out_ += name;
  // Without labels the braces are left out: "name 3" as against "name{a=\"x\",b=\"y\"} 3".
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, val] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += fmt::format("{}=\"{}\"", key, escape_label_value(val));
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void ExpositionWriter::sample(std::string_view name, const Labels& labels, double value) {
  sample_text(name, labels, format_double(value));
}
// Integers have their own overloads because a double cannot hold every value above 2^53 exactly.
void ExpositionWriter::sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  sample_text(name, labels, std::to_string(value));
}
void ExpositionWriter::sample(std::string_view name, const Labels& labels, std::int64_t value) {
  sample_text(name, labels, std::to_string(value));
}

void ExpositionWriter::histogram(std::string_view name, const Labels& labels,
                                 const DurationHistogram& h) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    // The stored buckets count separate intervals while the format wants running totals: 2, 3, 1
    // is written as 2, 5, 6.
    cumulative += h.buckets[i];
    // The bucket after the last bound takes everything larger, so h.buckets needs one more entry
    // than kDurationBounds.
    const std::string le =
        i < kDurationBounds.size() ? format_double(kDurationBounds[i]) : std::string("+Inf");
    // A fresh copy for each bucket, so that `le` values do not pile up in the label list.
    Labels with_le = labels;
    with_le.emplace_back("le", le);
    sample(bucket, with_le, cumulative);
  }
  sample(std::string(name) + "_sum", labels, h.sum);
  sample(std::string(name) + "_count", labels, h.count);
}

}  // namespace quellor::server::metrics
