/*
 * Appends JSON strings, doubles and integers straight to a caller's string, without building a
 * document. Strings come out as pure ASCII: plain runs are copied whole, and other characters are
 * escaped after decoding their UTF-8. Doubles are taken apart into shortest digits and an
 * exponent, then laid out again in plain or exponent notation.
 */
#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quellor {

namespace {
const char kHex[] = "0123456789abcdef";

void append_u16(std::string& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
                 kHex[cp & 0xF]};
  out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid, with `bad`
// set to the bytes of the broken sequence (its longest valid prefix, at least 1), which stand
// for one replacement character.
std::size_t decode_utf8(std::string_view s, std::size_t i, unsigned& cp, std::size_t& bad) {
  bad = 1;
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  // Bounds of the second byte. Some lead bytes narrow them: E0 and F0 to refuse overlong forms, ED
  // to refuse surrogates, F4 to refuse values above U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t j = 1; j < len; ++j) {
    if (i + j >= s.size()) {
      // Text cut short: E2 82 at the end gives bad = 2, hence a single replacement character for
      // both bytes.
      bad = j;
      return 0;
    }
    auto b = static_cast<unsigned char>(s[i + j]);
    if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) {
      // The offending byte is not counted, so the caller reads it afresh: E2 followed by 'A' gives
      // U+FFFD and then A.
      bad = j;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}
}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy a run of plain characters at once.
    std::size_t j = i;
    while (j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: append_u16(out, c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    std::size_t bad = 1;
    std::size_t len = decode_utf8(s, i, cp, bad);
    if (len == 0) {
      append_u16(out, 0xFFFD);
      i += bad;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u16(out, 0xD800 + (cp >> 10));
      append_u16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u16(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no notation for NaN or infinity.
    out.append("null");
    return;
  }
  if (v == 0.0) {
    // -0.0 compares equal to 0.0, so only signbit can keep the sign.
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits, laid out as the document serializer does: plain notation for
  // decimal exponents -4..14, otherwise d.ddde+XX.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
  // The exponent text is not NUL-terminated: read it up to `end`.
  int exp = 0;
  const char* q = e + 1;
  const bool negative_exp = q < end && *q == '-';
  if (q < end && (*q == '-' || *q == '+')) ++q;
  for (; q < end; ++q) exp = exp * 10 + (*q - '0');
  if (negative_exp) exp = -exp;
  char digits[24];
  std::size_t nd = 0;
  // Drops the point and keeps the digits: 12.5 arrives as 1.25e+01 and leaves "125" with exp 1.
  // Shortest digits number at most 17, so the buffer suffices.
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  if (exp >= -4 && exp <= 14) {
    if (exp < 0) {
      out.append("0.");
      // 0.00125 has exp -3, so two zeros go between the point and "125".
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else {
      const auto int_len = static_cast<std::size_t>(exp + 1);
      // No fraction digits remain: 1500 has digits "15" and exp 3, so it is padded to four digits
      // and gets ".0", which keeps it readable as a double.
      if (nd <= int_len) {
        out.append(digits, nd);
        out.append(int_len - nd, '0');
        out.append(".0");
      } else {
        out.append(digits, int_len);
        out.push_back('.');
        out.append(digits + int_len, nd - int_len);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  // A single digit takes no point: 1e15 is written as 1e+15.
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  char eb[8];
  // The exponent has at least two digits, as in 1.5e-07; the longest form, such as e+308, still
  // fits with its terminator.
  int n = std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out.append(eb, static_cast<std::size_t>(n));
}

void append_json_int(std::string& out, std::int64_t v) {
  // The longest value, the int64 minimum, takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace quellor
