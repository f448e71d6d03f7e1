// Parsing request bodies: JSON text to a document with the system's error message, and a
// document whose bulk is one long list of records parsed without building that list (the
// list's elements stay slices of the text, to be parsed one at a time by the caller).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace quellor {

// The "Malformed JSON: <reason> (body preview: <first 180 characters>)" error for a parse
// error in `text`.
ClientBadRequestError malformed_json_error(const Json::parse_error& e, std::string_view text);

// Parses a trimmed body text: {} when empty. Throws malformed_json_error's error.
Json parse_json_text(std::string_view text);

struct SplitJson {
  // The document. When `items` is set, the list it came from is an empty array in place (the
  // top-level value itself, or the value of the list key).
  Json doc;
  // The list's elements as JSON texts (views into the parsed text), in order. Unset when the
  // document has no such list; elements are not validated yet (see parse_split_json).
  std::optional<std::vector<std::string_view>> items;
};

// Parses `text` (a whole JSON document without surrounding blanks) like Json::parse, except
// that the elements of the top-level array, or of the array under `list_key` in a top-level
// object (its last occurrence, as for any repeated key), are returned as text. Elements that
// are not objects are parsed (and so validated) here; object elements are checked only for
// balanced brackets and strings, and the caller must parse each one, falling back to
// Json::parse(text) when one fails so that the error names its position in the whole text.
// Throws what Json::parse(text) throws for a malformed document.
SplitJson parse_split_json(std::string_view text, std::string_view list_key);

}  // namespace quellor
