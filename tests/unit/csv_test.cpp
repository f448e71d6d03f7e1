// The CSV dialect: minimal quoting, doubled quotes, CRLF, nulls, number forms.
#include "common/csv.hpp"
#include "storage/value_csv.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellor {
namespace {

// Feeds tables of inputs to the appenders for strings, database values and JSON values, then
// checks whole rows built from such fields. Each case starts with an empty output string, because
// the functions add to what is there instead of replacing it. In the string cases a comma, double
// quote, CR or LF brings quotes, while spaces, tabs, semicolons and non-ASCII text stay bare.
TEST(CsvDialect, FieldQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"with space", "with space"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"semi;colon'quote", "semi;colon'quote"},
      {"t\tab", "t\tab"},
      {"Ω unicode", "Ω unicode"},
  };
  for (const auto& c : cases) {
    std::string out;
    csv::append_field(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// A null and an empty string both come out as nothing, so the output cannot tell them apart. A
// whole double keeps its fraction (-85.0) or turns to an exponent (1e+16), whereas the integer 42
// stays bare.
TEST(CsvDialect, DatabaseValues) {
  struct Case {
    storage::Value v;
    std::string out;
  } cases[] = {
      {storage::Value(), ""},
      {storage::Value(42), "42"},
      {storage::Value(-9'000'000'000'000'000'000LL), "-9000000000000000000"},
      {storage::Value(-85.0), "-85.0"},
      {storage::Value(433.92), "433.92"},
      {storage::Value(0.1 + 0.2), "0.30000000000000004"},
      {storage::Value(1e-05), "1e-05"},
      {storage::Value(1e16), "1e+16"},
      {storage::Value("a,b"), "\"a,b\""},
      {storage::Value(""), ""},
  };
  for (const auto& c : cases) {
    std::string out;
    csv::append_value(out, c.v);
    EXPECT_EQ(out, c.out) << c.v.debug_string();
  }
}

// An array becomes compact JSON text first and is then quoted as one field, so its inner quotes
// are doubled. 18446744073709551615 is 2^64 - 1, which a signed 64-bit path could not hold.
TEST(CsvDialect, JsonValues) {
  struct Case {
    Json v;
    std::string out;
  } cases[] = {
      {Json(nullptr), ""},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(7), "7"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(-60.0), "-60.0"},
      {Json("x\"y"), "\"x\"\"y\""},
      {Json::array({1, "a"}), "\"[1,\"\"a\"\"]\""},
  };
  for (const auto& c : cases) {
    std::string out;
    csv::append_json_value(out, c.v);
    EXPECT_EQ(out, c.out) << c.v.dump();
  }
}

TEST(CsvDialect, RowsEndWithCrlf) {
  std::string out;
  // The empty last field still leaves its comma before the line end.
  csv::append_row(out, {"a", "b,c", ""});
  csv::append_row(out, {"x"});
  EXPECT_EQ(out, "a,\"b,c\",\r\nx\r\n");
}

}  // namespace
}  // namespace quellor
