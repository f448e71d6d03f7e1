/*
 * Works on raw bytes to trim, fold case, percent-decode, check UTF-8 and convert numbers, keeping
 * no state between calls. One lead-byte table decides what valid UTF-8 is, and both the repairing
 * and the checking loop follow it, so they agree on which sequences pass. URL decoding ends with
 * the repair step because escapes can produce arbitrary bytes. The strict number readers trim
 * first, deal with signs, and then require from_chars to consume everything that is left.
 */
#include "common/text.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quellor {

namespace {
// A fixed set, so the result does not depend on the locale as std::isspace does.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The result points into `s` and lives no longer than its storage. Text of white space alone ends
// with b == e and gives an empty view.
std::string_view trim_view(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes from 0x80 up have
  // where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An empty needle is found at position 0, so it matches every haystack.
bool contains_ci(std::string_view haystack, std::string_view needle) {
  return to_lower(haystack).find(to_lower(needle)) != std::string::npos;
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The loop's own increment passes the '%', so
      // only the two hex digits are skipped here.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Repair waits until all escapes are decoded: "%C3%A9" is two bytes that are valid only
  // together.
  return repair_utf8(out);
}

namespace {

// What a lead byte announces: the sequence length (0 for a byte that cannot lead) and the
// range of the second byte (narrower after E0, ED, F0 and F4: no overlong forms, surrogates or
// code points above U+10FFFF).
struct Utf8Lead {
  std::size_t len;
  unsigned char lo, hi;
};
// C0 and C1 could only begin overlong two-byte forms, F5 and above lie beyond U+10FFFF, and 80 to
// BF are continuation bytes, so these get length 0.
Utf8Lead utf8_lead(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    return {3, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return {4, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0, 0x80, 0xBF};
}

}  // namespace

std::string repair_utf8(std::string_view s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    const auto [len, lo, hi] = utf8_lead(b0);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Accept the longest valid prefix; a broken sequence becomes one replacement character.
    std::size_t j = 1;
    bool ok = true;
    for (; j < len; ++j) {
      // Text that ends in the middle of a sequence counts as broken.
      if (i + j >= n) {
        ok = false;
        break;
      }
      auto b = static_cast<unsigned char>(s[i + j]);
      unsigned char l = (j == 1) ? lo : 0x80, h = (j == 1) ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Skips only the bytes accepted so far, so the offending byte is read again as a possible
      // start. E2 82 41 fails at j = 2: one replacement character is written and 41 survives as
      // "A". j is at least 1, so the loop always advances.
      out.append(kReplacement);
      i += j;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The mask tests the top bit of each byte, so byte order does not matter. If one is set, the
      // code below handles a single character before the next block is tried.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    const auto [len, lo, hi] = utf8_lead(b0);
    if (len == 0) return false;
    // Checked before the inner loop, which reads continuation bytes without a bounds test.
    if (i + len > n) return false;
    for (std::size_t j = 1; j < len; ++j) {
      const auto b = static_cast<unsigned char>(s[i + j]);
      if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    // Continuation bytes look like 10xxxxxx and are not counted, so "é" (C3 A9) counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string py_float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out by Python's repr rules.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // Scientific form always has an exponent, and atoi accepts its sign: "1.2345e+03" gives digits
  // "12345" and exp 3.
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out;
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    // 0.00123 has digits "123" and exp -3, so two zeros go in after "0.".
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    // With exp 3, "12345" splits after four digits into "1234.5". 150 has digits "15" and exp 2,
    // so one zero pads it to "150.0".
    auto int_len = static_cast<std::size_t>(exp + 1);
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return neg ? "-" + out : out;
}

std::optional<long long> parse_int_strict(std::string_view s) {
  s = trim_view(s);
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  // from_chars reads a '-' of its own, so a second sign ("+-5", "++5") is refused here.
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses leftovers such as the ".2" of "4.2", and values outside the long long range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float_strict(std::string_view s) {
  s = trim_view(s);
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;  // one sign only
  std::string low = to_lower(body);
  if (low == "inf" || low == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (low == "nan") return std::nan("");
  // from_chars has its own spellings for infinity and NaN, such as "nan(1)"; this filter limits it
  // to the words matched above.
  for (char c : body) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-'))
      return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace quellor
