// Text helpers: trimming, URL decoding, UTF-8 repair, Python-style float texts, strict numbers.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quellor {
namespace {

// The text helpers are checked with tables of inputs and expected outputs, one loop per table.
// SCOPED_TRACE names the case in a failure message, and because the checks are EXPECTs, one bad
// case does not hide those after it. The helpers cover trimming, case-blind search, URL decoding,
// UTF-8 repair and length, float output and strict number parsing. The constant holds the three
// UTF-8 bytes of U+FFFD, the character that stands in for undecodable bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(TextTest, Trim) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\t\r\n\f\vx\t\r\n\f\v", "x"},
      {"\xC2\xA0x", "\xC2\xA0x"},  // only ASCII white space is trimmed
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(trim(tc.in), tc.out);
    EXPECT_EQ(trim_view(tc.in), tc.out);
  }
}

// Case is ignored on both sides: the capitals may be in the searched text or in the word looked
// for.
TEST(TextTest, ContainsIgnoringCase) {
  EXPECT_TRUE(contains_ci("gzip, deflate", "GZIP"));
  EXPECT_TRUE(contains_ci("Chunked", "chunked"));
  EXPECT_FALSE(contains_ci("identity", "gzip"));
  EXPECT_EQ(to_lower("Keep-Alive"), "keep-alive");
}

TEST(TextTest, UrlDecode) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string out;
  };
  // Two hex digits must follow the percent sign. In "%%41" the first sign is followed by "%4" and
  // stays as text, then decoding goes on at the second, which gives "%A".
  const Case cases[] = {
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%41%42", true, "AB"},
      {"%4a%4A", true, "JJ"},
      {"a%2Bb", true, "a+b"},  // an escaped plus stays a plus
      {"%20", true, " "},
      {"%e2%82%ac", true, "\xE2\x82\xAC"},
      // Malformed escapes are kept as they are.
      {"%4", true, "%4"},
      {"%zz", true, "%zz"},
      {"100%", true, "100%"},
      {"%", true, "%"},
      {"%%41", true, "%A"},
      {"%4g1", true, "%4g1"},
      // A decoded byte that is not valid UTF-8 becomes U+FFFD.
      {"%ff", true, kFFFD},
      {"x%C3", true, "x" + kFFFD},
      {"", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(url_decode(tc.in, tc.plus_as_space), tc.out);
  }
}

TEST(TextTest, RepairUtf8) {
  struct Case {
    const char* label;
    std::string in, out;
  };
  // A sequence that starts well but breaks off gives one U+FFFD, as E2 82 does. When the second
  // byte is already impossible after the lead, as in E0 80 80, each byte gets its own, here three.
  // Some literals are split because a hex escape would otherwise swallow a following "b" or "A" as
  // another digit. The long runs place the special bytes well past the start, where code that
  // skips ASCII in blocks could lose its position.
  const Case cases[] = {
      {"ascii", "plain", "plain"},
      {"valid two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + kFFFD + "b"},
      {"invalid lead byte", "\xFF", kFFFD},
      {"overlong two bytes", "\xC0\x80", kFFFD + kFFFD},
      {"overlong three bytes", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"lead byte above F4", "\xF5\x80", kFFFD + kFFFD},
      {"truncated then ascii",
       "\xE2\x82"
       "A",
       kFFFD + "A"},
      {"truncated at end", "ok\xF0\x9F\x98", "ok" + kFFFD},
      {"empty", "", ""},
      {"long ascii runs around a bad byte", std::string(20, 'a') + "\xFF" + std::string(21, 'b'),
       std::string(20, 'a') + kFFFD + std::string(21, 'b')},
      {"long ascii runs around a valid sequence",
       std::string(16, 'a') + "\xC3\xA9" + std::string(9, 'b'),
       std::string(16, 'a') + "\xC3\xA9" + std::string(9, 'b')},
      {"truncated after a long ascii run", std::string(24, 'a') + "\xE2\x82",
       std::string(24, 'a') + kFFFD},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(repair_utf8(tc.in), tc.out);
    // Valid exactly when repairing changes nothing.
    EXPECT_EQ(is_valid_utf8(tc.in), tc.out == tc.in);
  }
}

TEST(TextTest, Utf8Length) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("abc"), 3u);
  // Nine bytes in sequences of 2, 3 and 4 count as three code points.
  EXPECT_EQ(utf8_length("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1"), 3u);
}

TEST(TextTest, PyFloatRepr) {
  struct Case {
    double in;
    const char* out;
  };
  // The output uses the fewest digits that read back as the same double, and whole numbers keep
  // ".0". Exponent form starts at 1e16 and below 0.0001, so 9999999999999998.0 is still written
  // out while 1e-05 is not. The exponent has at least two digits, and negative zero keeps its
  // sign.
  const Case cases[] = {
      {6.0, "6.0"},
      {2.5, "2.5"},
      {-85.0, "-85.0"},
      {433.92, "433.92"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-1e-07, "-1e-07"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.out);
    EXPECT_EQ(py_float_repr(tc.in), tc.out);
  }
}

TEST(TextTest, ParseIntStrict) {
  struct Case {
    std::string in;
    std::optional<long long> out;
  };
  // Blanks around the number are dropped but not accepted inside it, and one sign at most is
  // allowed. The largest 64-bit value still parses, while a number beyond the range gives no value
  // instead of being clamped.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"  12\t", 12},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"++5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& tc : cases) {
    // The quotes make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE("'" + tc.in + "'");
    EXPECT_EQ(parse_int_strict(tc.in), tc.out);
  }
}

TEST(TextTest, ParseFloatStrict) {
  struct Case {
    std::string in;
    std::optional<double> out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Digits may be missing on one side of the point, but not on both, and an exponent needs digits
  // before and after the "e". Infinity is accepted by its short or long name in any case, but
  // "infinite" is refused because the whole text must match. Hex and trailing units are refused as
  // well.
  const Case cases[] = {
      {"5", 5.0},
      {"2.5", 2.5},
      {"-2.5", -2.5},
      {"+2.5", 2.5},
      {" 3 ", 3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"-1.5e+2", -150.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"abc", std::nullopt},
      {"5GB", std::nullopt},
      {"0x10", std::nullopt},
      {"1 .5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"--5", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"infinite", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("'" + tc.in + "'");
    // Exact comparison works because both sides must be the double nearest to the same decimal
    // text.
    EXPECT_EQ(parse_float_strict(tc.in), tc.out);
  }
  // NaN is unequal even to itself, so it cannot go through the table's equality check.
  auto nan = parse_float_strict("nan");
  // An ASSERT, since the next line dereferences the optional and must not run when it is empty.
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  auto neg_nan = parse_float_strict("-NaN");
  ASSERT_TRUE(neg_nan.has_value());
  EXPECT_TRUE(std::isnan(*neg_nan));
}

}  // namespace
}  // namespace quellor
