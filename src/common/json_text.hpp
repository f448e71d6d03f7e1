// Parsing request bodies: JSON text to a document with the system's error message, and a
// document whose bulk is one long list of records parsed without building that list (the
// list's elements stay slices of the text, to be parsed one at a time by the caller).
//
// Every parse here holds a client's document to two rules, so that no body can fail the
// server or a retrying node forever:
//  - a number beyond the range of a double (1e400, a 400-digit integer) reads as null, and so
//    every lenient reader gives the field's default, as it does for any non-finite number;
//  - arrays and objects nest at most MAX_JSON_DEPTH levels deep (the outermost counts as one);
//    deeper nesting is refused with ClientBadRequestError, so every later walk of a document
//    (copy, dump, comparison) recurses at most that deep.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace quellor {

// The deepest nesting of arrays and objects a parsed document may have. Receiver nodes send
// three or four levels; the bound is about the stack of every recursive walk, not about them.
inline constexpr std::size_t MAX_JSON_DEPTH = 100;

// The error for a document nested deeper than MAX_JSON_DEPTH: "JSON nesting exceeds 100 levels."
ClientBadRequestError nesting_error();

// Parses `text` (one whole JSON value) like Json::parse under the two rules above. `outer_depth`
// is how many arrays and objects enclose the text in the document it was cut from, so that a
// piece is held to the document's bound. Throws Json::parse_error for malformed text and
// nesting_error() for nesting beyond the bound; never Json::out_of_range.
Json parse_json(std::string_view text, std::size_t outer_depth = 0);

// The "Malformed JSON: <reason> (body preview: <first 180 characters>)" error for a parse
// error in `text`.
ClientBadRequestError malformed_json_error(const Json::parse_error& e, std::string_view text);

// Parses a trimmed body text with parse_json: {} when empty. Throws malformed_json_error's
// error or nesting_error().
Json parse_json_text(std::string_view text);

struct SplitJson {
  // The document. When `items` is set, the list it came from is an empty array in place (the
  // top-level value itself, or the value of the list key).
  Json doc;
  // The list's elements as JSON texts (views into the parsed text), in order. Unset when the
  // document has no such list; elements are not validated yet (see parse_split_json).
  std::optional<std::vector<std::string_view>> items;
};

// Parses `text` (a whole JSON document without surrounding blanks) like parse_json, except
// that the elements of the top-level array, or of the array under `list_key` in a top-level
// object, are returned as text (an object that names `list_key` again after such a list is
// parsed whole, without `items`, so that no list is dropped unchecked). Elements that
// are not objects are parsed (and so validated) here; object elements are checked only for
// balanced brackets and strings, and the caller must parse each one with parse_json (its
// `outer_depth` 1 in a top-level array, 2 under `list_key`), falling back to parse_json(text)
// when one fails so that the error names its position in the whole text.
// Throws what parse_json(text) throws for a malformed document, except that nesting beyond
// MAX_JSON_DEPTH inside the list is reported as nesting_error() as soon as it is met (also when
// an element before it is malformed), so that such a body is never parsed whole.
SplitJson parse_split_json(std::string_view text, std::string_view list_key);

}  // namespace quellor
