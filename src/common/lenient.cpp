// Lenient readers: numbers with units in texts, integers with banker's rounding, truthiness.
#include "common/lenient.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/text.hpp"

namespace quellor {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lower-cased copy of `text` with every unit removed; short texts stay on the stack.
class UnitStripper {
 public:
  // Units are matched only after lower-casing, so "MHz" and "mhz" go the same way. data_ points
  // either into this object or at large_'s buffer, so the stripper has to stay where it was built
  // and outlive each view taken from it.
  explicit UnitStripper(std::string_view text) {
    if (text.size() <= sizeof small_) {
      data_ = small_;
    } else {
      large_.resize(text.size());
      data_ = large_.data();
    }
    size_ = text.size();
    for (std::size_t i = 0; i < size_; ++i) {
      data_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    // "dbm" has to go before "db": the other way round, "-71 dbm" would be left as "-71 m" and
    // fail to parse, where this order leaves "-71 ".
    for (std::string_view unit : {"mhz", "khz", "dbm", "db"}) remove_all(unit);
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  // One left-to-right pass removing non-overlapping occurrences (what str.replace does): text
  // that comes together after a removal is not searched again.
  void remove_all(std::string_view unit) {
    // Compacts in place: out never runs ahead of i, so no unread byte is overwritten. For "ddbb"
    // and "db", the match at index 1 is skipped and the outer letters close up to "db", which
    // stays.
    std::size_t out = 0, i = 0;
    while (i < size_) {
      if (size_ - i >= unit.size() && std::string_view(data_ + i, unit.size()) == unit) {
        i += unit.size();
      } else {
        data_[out++] = data_[i++];
      }
    }
    size_ = out;
  }

  char small_[64];
  std::string large_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Catches only null and the zero-length string; a text of blanks gets past here and is handled by
// the trimming in safe_int_text.
bool is_null_or_empty_text(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  // The sign is taken off here because from_chars does not accept a leading '+'. It is put back on
  // the result at the end, so "-0" gives negative zero.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const std::size_t start = i;
  bool digits = false;
  while (i < s.size() && is_digit(s[i])) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, digits = true;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while ".", "-" and the
  // empty text stop here.
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    const std::size_t exp_digits = e;
    while (e < s.size() && is_digit(s[e])) ++e;
    // An 'e' needs at least one digit after its optional sign, so "1e" and "1e+" are refused
    // rather than read as 1.
    if (e == exp_digits) return std::nullopt;
    i = e;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const std::string_view body = s.substr(start);
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow this way; strtod tells them apart.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<double> safe_float_text(std::string_view text, std::optional<double> def) {
  text = trim_view(text);
  if (text.empty()) return def;
  UnitStripper stripped(text);
  const std::string_view rest = trim_view(stripped.view());
  // Text made up of units alone, such as "dB", has nothing left after stripping and gives the
  // default.
  if (rest.empty()) return def;
  auto v = parse_decimal(rest);
  // parse_decimal reads "1e999" as infinity, so finiteness is tested separately from success.
  // "1e-999" underflows to a finite value and is kept.
  if (!v || !std::isfinite(*v)) return def;
  return v;
}

std::optional<double> safe_float(const Json& value, std::optional<double> def) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      return std::isfinite(v) ? std::optional<double>(v) : def;
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string:
      return safe_float_text(value.get_ref<const std::string&>(), def);
    default:
      return def;
  }
}

std::int64_t round_half_even_saturating(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  const double r = std::nearbyint(v);  // default rounding mode: halves to even
  // 2^63 is exact as a double but INT64_MAX is not, hence >= against 2^63 at the top. -2^63 is
  // itself a valid int64, hence the strict < at the bottom. NaN would pass both tests and reach an
  // undefined cast, so callers check for finite values first.
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::optional<std::int64_t> safe_int_text(std::string_view text, std::optional<std::int64_t> def) {
  text = trim_view(text);
  if (text.empty()) return def;
  // Units are not stripped here, so "12 db" gives the default, while "1e3" gives 1000 and "2.5"
  // gives 2.
  auto v = parse_decimal(text);
  if (!v || !std::isfinite(*v)) return def;
  return round_half_even_saturating(*v);
}

std::optional<std::int64_t> safe_int(const Json& value, std::optional<std::int64_t> def) {
  if (is_null_or_empty_text(value)) return def;
  switch (value.type()) {
    case Json::value_t::number_integer:
      // Read directly instead of through a double, which would round integers beyond 2^53.
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // Clamped before the cast: 2^63 would otherwise turn negative, and here becomes 2^63 - 1.
      return static_cast<std::int64_t>(u > kMax ? kMax : u);
    }
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) return def;
      return round_half_even_saturating(v);
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return safe_int_text(value.get_ref<const std::string&>(), def);
    default:
      return def;
  }
}

bool counts_as_true(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      // Only the length matters, so "0" and "false" both count as true.
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    // What remains is binary data, which counts as true even when it holds no bytes.
    default:
      return true;
  }
}

}  // namespace quellor
