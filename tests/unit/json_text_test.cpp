// Body texts: the split parse of record lists against a whole parse, and its errors.
#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace quellor {
namespace {

// The document the split parse describes, with its list parsed back in.
Json rebuild(const SplitJson& split) {
  Json doc = split.doc;
  if (!split.items) return doc;
  Json list = Json::array();
  for (std::string_view item : *split.items) list.push_back(Json::parse(item));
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

}  // namespace
}  // namespace quellor
