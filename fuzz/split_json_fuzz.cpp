// Parses arbitrary text with the split reader of ingest bodies (the record list left as text)
// and compares it with the whole-document parser.
//
// Holds: when the split parse and every one of its list elements parse, the document with the
// elements put back equals parse_json of the whole text; when an element does not parse, the
// whole text does not either. Faults surface only as Json::parse_error or ClientBadRequestError.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "fuzz_check.hpp"

using namespace quellor;

namespace {

std::optional<Json> parse_whole(const std::string& text) {
  try {
    return parse_json(text);
  } catch (const Json::parse_error&) {
  } catch (const ClientBadRequestError&) {
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);
  SplitJson split;
  try {
    split = parse_split_json(text, "signals");
  } catch (const Json::parse_error&) {
    FUZZ_CHECK(!parse_whole(text));
    return 0;
  } catch (const ClientBadRequestError&) {
    return 0;  // nesting beyond the bound, refused before the whole text is parsed
  }
  const std::optional<Json> whole = parse_whole(text);
  if (!split.items) {
    FUZZ_CHECK(whole && *whole == split.doc);
    return 0;
  }
  const bool top_level = split.doc.is_array();
  Json* list = top_level ? &split.doc : &split.doc["signals"];
  FUZZ_CHECK(list->is_array() && list->empty());
  for (std::string_view item : *split.items) {
    try {
      list->push_back(parse_json(item, top_level ? 1 : 2));
    } catch (const Json::parse_error&) {
      FUZZ_CHECK(!whole);
      return 0;
    } catch (const ClientBadRequestError&) {
      FUZZ_CHECK(!whole);
      return 0;
    }
  }
  FUZZ_CHECK(whole);
  FUZZ_CHECK(*whole == split.doc);
  return 0;
}
