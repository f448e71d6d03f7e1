// Lenient number readers, truthiness and the null-tolerant row readers.
#include "common/lenient.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/row_readers.hpp"
#include "storage/value.hpp"

namespace quellor {
namespace {

// Checks the readers that turn loosely typed input into numbers and booleans. safe_float and
// safe_int take JSON values, and row_float and row_int apply matching rules to the columns of a
// storage row; input that cannot be read gives the caller's default instead of an error. The
// tables list input and expected result, and the two limits here are what safe_int saturates to.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(LenientTest, SafeFloat) {
  struct Case {
    const char* json;
    std::optional<double> want;  // with default -1.5
  };
  // Text is trimmed and units are removed regardless of case. "dbm" has to go before "db":
  // "5dbmdb" becomes "5db" and then "5", whereas removing "db" first would leave "5m", which is no
  // number.
  const Case cases[] = {
      {"null", -1.5},
      {R"("")", -1.5},
      {R"("   ")", -1.5},
      {"-85", -85.0},
      {"433.92", 433.92},
      {"true", 1.0},
      {"false", 0.0},
      {"{}", -1.5},
      {"[1]", -1.5},
      {R"("-85 dBm")", -85.0},
      {R"("433.92 MHz")", 433.92},
      {R"("12.5kHz")", 12.5},
      {R"("  -3.5 DB  ")", -3.5},
      {R"("433920000 Hz")", -1.5},  // "hz" alone is no unit we remove
      {R"("dBm")", -1.5},           // nothing left
      {R"("1e3")", 1000.0},
      {R"("+.5")", 0.5},
      {R"("5.")", 5.0},
      {R"("1e-400")", 0.0},  // underflow is zero, not an error
      {R"("1e400")", -1.5},  // overflow is not finite
      {R"("nan")", -1.5},
      {R"("inf")", -1.5},
      {R"("1,5")", -1.5},
      {R"("--5")", -1.5},
      {R"("5 5")", -1.5},
      // One pass per unit, as text replacement does: "ddbb" loses its inner "db" only.
      {R"("5ddbb")", -1.5},
      {R"("5mmhzhz")", -1.5},
      {R"("5dbmdb")", 5.0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    EXPECT_EQ(safe_float(Json::parse(tc.json), -1.5), tc.want);
  }
  // Without a default, unreadable input gives nullopt.
  EXPECT_EQ(safe_float(Json(nullptr)), std::nullopt);
  EXPECT_EQ(safe_float(Json("x")), std::nullopt);
  const std::string long_text = std::string(100, ' ') + "42 MHz" + std::string(100, ' ');
  EXPECT_EQ(safe_float(Json(long_text)), 42.0);
}

TEST(LenientTest, SafeInt) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;  // with default 7
  };
  // Halves round to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. The value 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so integers must not pass through one. A finite
  // number beyond the range saturates, but the text "1e400" is not finite and gives the default.
  const Case cases[] = {
      {"null", 7},
      {R"("")", 7},
      {"5", 5},
      {"-5", -5},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"-0.4", 0},
      {R"("2.5")", 2},
      {R"(" 12 ")", 12},
      {R"("1e3")", 1000},
      {R"("12 dB")", 7},  // units are not removed for integers
      {R"("abc")", 7},
      {"true", 1},
      {"false", 0},
      {"[]", 7},
      {"{}", 7},
      {"9007199254740993", 9007199254740993},  // integers are exact
      {"18446744073709551615", kI64Max},       // beyond int64 saturates
      {"1e300", kI64Max},
      {"-1e300", kI64Min},
      {R"("1e400")", 7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    EXPECT_EQ(safe_int(Json::parse(tc.json), 7), tc.want);
  }
  EXPECT_EQ(safe_int(Json("x")), std::nullopt);
}

TEST(LenientTest, CountsAsTrue) {
  // Strings are judged by being empty or not, never by content, so "0" and "false" are true.
  // Arrays and objects likewise count as true once they hold anything, even a 0 or a null.
  const char* falsy[] = {"false", "0", "0.0", "-0.0", R"("")", "null", "[]", "{}"};
  const char* truthy[] = {"true",   "1",          "-1",  "0.5",          R"(" ")",
                          R"("0")", R"("false")", "[0]", R"({"a":null})"};
  for (const char* j : falsy) EXPECT_FALSE(counts_as_true(Json::parse(j))) << j;
  for (const char* j : truthy) EXPECT_TRUE(counts_as_true(Json::parse(j))) << j;
}

// Names and values pair up by position, so both lists need the same length and order.
storage::Row make_row(std::vector<std::string> names, std::vector<storage::Value> values) {
  return storage::Row(std::make_shared<const std::vector<std::string>>(std::move(names)),
                      std::move(values));
}

TEST(LenientTest, RowReaders) {
  const storage::Row row = make_row(
      {"i", "d", "n", "t", "bad", "half", "unit"},
      {storage::Value(42), storage::Value(-85.25), storage::Value(nullptr), storage::Value("3.5"),
       storage::Value("abc"), storage::Value(2.5), storage::Value("-61 dBm")});
  EXPECT_EQ(row_float(row, "i", 0.0), 42.0);
  EXPECT_EQ(row_float(row, "d", 0.0), -85.25);
  EXPECT_EQ(row_float(row, "n", -85.0), -85.0);
  // A column that does not exist reads like a null one: the default is returned.
  EXPECT_EQ(row_float(row, "missing", 1.5), 1.5);
  EXPECT_EQ(row_float(row, "t", 0.0), 3.5);
  EXPECT_EQ(row_float(row, "bad", 9.0), 9.0);
  EXPECT_EQ(row_float(row, "unit", 0.0), -61.0);
  EXPECT_EQ(row_float(row, "n", std::nullopt), std::nullopt);
  EXPECT_EQ(row_float(row, "d", std::nullopt), -85.25);

  EXPECT_EQ(row_int(row, "i"), 42);
  EXPECT_EQ(row_int(row, "n"), 0);
  EXPECT_EQ(row_int(row, "missing", 5), 5);
  EXPECT_EQ(row_int(row, "d"), -85);
  EXPECT_EQ(row_int(row, "half"), 2);
  // The text "3.5" is rounded half to even, as in safe_int.
  EXPECT_EQ(row_int(row, "t"), 4);
  EXPECT_EQ(row_int(row, "bad", -1), -1);
  // The same "-61 dBm" that row_float reads as -61 gives the default here, because units are not
  // removed for integers.
  EXPECT_EQ(row_int(row, "unit", -1), -1);
}

}  // namespace
}  // namespace quellor
