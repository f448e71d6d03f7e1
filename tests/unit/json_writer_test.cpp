// The streaming row serializer writes what the document serializer would.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.hpp"
#include "common/json_writer.hpp"

namespace quellor {
namespace {

// Checks the append_json_* functions, which write JSON values straight onto a string, against
// dump_json. Strings and finite doubles must give the same text and parse back; non-finite doubles
// and a large integer are compared with fixed texts.
TEST(JsonWriter, StringsMatchTheDocumentSerializer) {
  // Includes invalid UTF-8 (a stray byte, a cut sequence, an encoded surrogate). The last entry
  // passes its length, since a plain literal would end at the NUL.
  const std::string cases[] = {
      "",          "plain",          "quote \" and \\ backslash", "tab\tnew\nline\r\b\f",
      "\x01\x1f",  "caf\xC3\xA9",    "\xE2\x82\xAC euro",         "\xF0\x9F\x93\xA1 antenna",
      "bad \xFF",  "cut \xE2\x82",   "\xED\xA0\x80 surrogate",    std::string("nul\0in", 6),
  };
  for (const auto& s : cases) {
    std::string out;
    append_json_string(out, s);
    EXPECT_EQ(out, dump_json(Json(s))) << s;
    EXPECT_NO_THROW(Json::parse(out)) << out;
  }
}

TEST(JsonWriter, NumbersRoundTrip) {
  const double doubles[] = {0.0,    -0.0,   5.0,          -85.0,       433.92,   0.1,
                            1e-05,  0.0001, 1e14,         1e15,        1e16,     1700000000.0,
                            1e6,    -62.29, 123456789.125, 2.5e-300,   1.7976931348623157e308,
                            1797403594.38427};
  for (double d : doubles) {
    std::string out;
    append_json_double(out, d);
    // Only this comparison tells -0.0 from 0.0, which are equal as doubles below.
    EXPECT_EQ(out, dump_json(Json(d))) << d;  // the same text as the document serializer
    EXPECT_EQ(Json::parse(out).get<double>(), d) << out;
  }
  std::string nan;
  // Both calls append to one string, so "nullnull" also shows that earlier output is kept.
  append_json_double(nan, std::nan(""));
  append_json_double(nan, std::numeric_limits<double>::infinity());
  EXPECT_EQ(nan, "nullnull");
  std::string ints;
  append_json_int(ints, -9000000000000000000LL);
  EXPECT_EQ(ints, "-9000000000000000000");
}

}  // namespace
}  // namespace quellor
