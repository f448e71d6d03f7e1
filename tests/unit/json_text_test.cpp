// Body texts: the split parse of record lists against a whole parse, and its errors.
#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"

namespace quellor {
namespace {

// The document the split parse describes, with its list parsed back in as a caller does.
Json rebuild(const SplitJson& split) {
  Json doc = split.doc;
  if (!split.items) return doc;
  Json list = Json::array();
  const std::size_t depth = doc.is_array() ? 1 : 2;
  for (std::string_view item : *split.items) list.push_back(parse_json(item, depth));
  if (doc.is_array()) return list;
  doc["signals"] = list;
  return doc;
}

TEST(JsonTextTest, SplitDescribesTheSameDocumentAsAWholeParse) {
  struct Case {
    std::string label, text;
    bool split;  // whether the list is left as text
  };
  const Case cases[] = {
      {"array of records", R"([{"freq_mhz":1},{"freq_mhz":2}])", true},
      {"empty array", "[]", true},
      {"brackets and quotes inside strings",
       R"({"node_id":"a","signals":[{"f":"x\"]}"},{"g":[1,{"h":"}"}]}],"sweep_id":3})", true},
      {"non-objects in the list", R"({"signals":[1,"two",null,{"a":1},[2]]})", true},
      {"a later non-list value wins", R"({"signals":[{"a":1}],"signals":null})", false},
      {"a later list wins", R"({"signals":null,"signals":[{"a":2}]})", true},
      {"single record", R"({"freq_mhz":433.92,"power_db":-50})", false},
      {"signals is an object", R"({"signals":{"a":1}})", false},
      {"blanks everywhere",
       " { \"signals\" : [ { \"a\" : 1 } ,\n{ \"b\" : \"\\u00e9\" } ] , \"k\" : [ ] } ", true},
      {"escaped key", R"({"sig\u006eals":[{"a":1}]})", true},
      {"scalar document", R"("text")", false},
      {"empty object", "{}", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string text = trim(tc.text);
    const SplitJson split = parse_split_json(text, "signals");
    EXPECT_EQ(split.items.has_value(), tc.split);
    EXPECT_EQ(rebuild(split), Json::parse(text));
    if (split.items) {
      for (std::string_view item : *split.items) {
        EXPECT_GE(item.data(), text.data());  // views into the text, not copies
        EXPECT_LE(item.data() + item.size(), text.data() + text.size());
      }
    }
  }
}

TEST(JsonTextTest, MalformedTextsFailLikeAWholeParse) {
  const std::string cases[] = {
      R"({"signals":[{"a":1},]})",
      R"({"signals":[{"a":1} {"b":2}]})",
      R"([1,2,tru])",
      R"({"a":1,})",
      R"({"signals":[{"a":1}]} x)",
      R"({"signals":[{"a":1})",
      R"({"a" 1})",
      R"({"signals":[{"a":"unterminated}]})",
      R"({"a":[1,2}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      const Json accepted = Json::parse(text);
      ADD_FAILURE() << accepted.dump() << "the whole parse accepted it";
    } catch (const Json::parse_error& e) {
      expected = e.what();
    }
    try {
      const SplitJson accepted = parse_split_json(text, "signals");
      ADD_FAILURE() << accepted.doc.dump() << "the split parse accepted it";
    } catch (const Json::parse_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(JsonTextTest, RecordObjectsAreLeftForTheCallerToValidate) {
  const std::string text = R"({"signals":[{"a":1},{"b":tru}]})";
  const SplitJson split = parse_split_json(text, "signals");
  ASSERT_TRUE(split.items.has_value());
  ASSERT_EQ(split.items->size(), 2u);
  EXPECT_FALSE(Json::accept((*split.items)[1]));
  EXPECT_TRUE(Json::accept((*split.items)[0]));
}

TEST(JsonTextTest, ParseJsonTextNamesTheReasonAndPreviewsTheBody) {
  EXPECT_EQ(parse_json_text(""), Json::object());
  const std::string long_text = "{\"x\": " + std::string(300, '1') + "é";
  try {
    const Json accepted = parse_json_text(long_text);
    FAIL() << "accepted " << accepted.dump();
  } catch (const ClientBadRequestError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("Malformed JSON: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
    // The preview is the first 180 characters.
    EXPECT_NE(msg.find("(body preview: " + long_text.substr(0, 180) + ")"), std::string::npos)
        << msg;
  }
}

// A number a double cannot hold reads as null wherever it stands, in every parse a body can
// take, and nothing else changes: texts that look like such numbers, underflow (zero), and the
// numbers around it.
TEST(JsonTextTest, OverflowingNumbersReadAsNull) {
  const std::string huge_integer = std::string(10000, '9');
  struct Case {
    std::string text;
    Json want;
  };
  const Case cases[] = {
      {R"({"a":1e309})", Json{{"a", nullptr}}},
      {"[1e400,-1e400,2E+999,-0.5e310,1e-400,1.5]",
       Json{nullptr, nullptr, nullptr, nullptr, 0.0, 1.5}},
      {"[" + huge_integer + ",-" + huge_integer + "]", Json{nullptr, nullptr}},
      {R"({"signals":[{"freq_mhz":433.92,"power_db":1e400,"s":"1e400 \"1e400\""}],"k":-1e999})",
       Json{{"signals",
             Json::array(
                 {Json{{"freq_mhz", 433.92}, {"power_db", nullptr}, {"s", "1e400 \"1e400\""}}})},
            {"k", nullptr}}},
      {R"({"signals":[1e400,{"a":[1e400]}],"node_gps":{"lat":1e400,"lon":5.2}})",
       Json{{"signals", Json::array({nullptr, Json{{"a", Json::array({nullptr})}}})},
            {"node_gps", Json{{"lat", nullptr}, {"lon", 5.2}}}}},
      {"1e400", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text.substr(0, 80));
    EXPECT_EQ(parse_json_text(tc.text), tc.want);
    EXPECT_EQ(rebuild(parse_split_json(tc.text, "signals")), tc.want);
  }
}

// A malformed body that also holds an overflowing number is still a client fault.
TEST(JsonTextTest, MalformedTextWithAnOverflowingNumberIsAMalformedBody) {
  for (const std::string text : {R"({"a":1e400,"b":tru})", R"([1e400 1])", R"({"a":1e400)"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_split_json(text, "signals"), Json::parse_error);
    try {
      const Json accepted = parse_json_text(text);
      ADD_FAILURE() << "accepted " << accepted.dump();
    } catch (const ClientBadRequestError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Malformed JSON: ", 0), 0u) << e.what();
    }
  }
}

// `depth` nested arrays or objects (alternating, the outermost as given) around `inner`.
std::string nested(std::size_t depth, bool object_first, const std::string& inner = "1") {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    const bool object = (i % 2 == 0) == object_first;
    open += object ? "{\"k\":" : "[";
    close += object ? '}' : ']';
  }
  return open + inner + std::string(close.rbegin(), close.rend());
}

// Nesting is bounded in the document as a whole, wherever the deep part stands and whichever
// parse reads it: MAX_JSON_DEPTH levels are read, one more is refused with a clear message.
TEST(JsonTextTest, NestingBeyondTheBoundIsRefused) {
  const std::size_t max = MAX_JSON_DEPTH;
  struct Place {
    const char* label;
    std::size_t outer;  // levels the place itself adds around the nested value
    std::string (*wrap)(const std::string&);
  };
  const Place places[] = {
      {"the document", 0, [](const std::string& v) { return v; }},
      {"a record of a list", 1, [](const std::string& v) { return "[" + v + "]"; }},
      {"a record of signals", 2,
       [](const std::string& v) { return R"({"node_id":"rx","signals":[)" + v + "]}"; }},
      {"a node object", 1, [](const std::string& v) { return R"({"node_gps":)" + v + "}"; }},
      {"a later record", 2,
       [](const std::string& v) { return R"({"signals":[{"freq":1},)" + v + "]}"; }},
  };
  const std::string message = "JSON nesting exceeds 100 levels.";
  for (const auto& place : places) {
    for (bool object_first : {true, false}) {
      SCOPED_TRACE(std::string(place.label) + (object_first ? ", object" : ", array"));
      const std::string fits = place.wrap(nested(max - place.outer, object_first));
      EXPECT_NO_THROW(parse_json_text(fits));
      EXPECT_EQ(rebuild(parse_split_json(fits, "signals")), parse_json_text(fits));
      for (std::size_t depth : {max - place.outer + 1, std::size_t{70000}}) {
        const std::string deep = place.wrap(nested(depth, object_first));
        for (int path = 0; path < 2; ++path) {
          try {
            if (path == 0) {
              parse_json_text(deep);
            } else {
              rebuild(parse_split_json(deep, "signals"));
            }
            ADD_FAILURE() << "accepted nesting of " << depth << " on path " << path;
          } catch (const ClientBadRequestError& e) {
            EXPECT_EQ(e.what(), message);
          }
        }
      }
    }
  }
}

// A piece cut from a document is held to the document's bound.
TEST(JsonTextTest, APieceCountsTheLevelsAroundIt) {
  const std::string piece = nested(MAX_JSON_DEPTH - 2, true);
  EXPECT_NO_THROW(parse_json(piece, 2));
  EXPECT_THROW(parse_json(piece, 3), ClientBadRequestError);
}

}  // namespace
}  // namespace quellor
