#include "common/json_text.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace quellor {

namespace {

// The id of the library's "number overflow" error (a number token a double cannot hold).
constexpr int kNumberOverflow = 406;

using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's own document builder (the one Json::parse uses), with the nesting counted and
// a number overflow noted instead of thrown. The parser stops at the first callback that
// answers false.
class BoundedBuilder : public DomBuilder {
 public:
  BoundedBuilder(Json& root, std::size_t outer_depth)
      : DomBuilder(root, /*allow_exceptions_=*/true), depth_(outer_depth) {}

  bool start_object(std::size_t len) { return enter() && DomBuilder::start_object(len); }
  bool start_array(std::size_t len) { return enter() && DomBuilder::start_array(len); }
  bool end_object() {
    --depth_;
    return DomBuilder::end_object();
  }
  bool end_array() {
    --depth_;
    return DomBuilder::end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    if constexpr (std::is_same_v<Exception, Json::out_of_range>) {
      if (ex.id == kNumberOverflow) {
        overflow_ = true;
        return false;
      }
    }
    return DomBuilder::parse_error(position, last_token, ex);  // throws
  }

  bool too_deep() const { return too_deep_; }
  bool overflow() const { return overflow_; }

 private:
  bool enter() {
    if (++depth_ <= MAX_JSON_DEPTH) return true;
    too_deep_ = true;
    return false;
  }

  std::size_t depth_;
  bool too_deep_ = false;
  bool overflow_ = false;
};

// Builds the document of `text` into `out`. False when a number token overflowed a double (and
// `out` is then incomplete). Throws Json::parse_error and nesting_error().
bool build(std::string_view text, std::size_t outer_depth, Json& out) {
  BoundedBuilder builder(out, outer_depth);
  Json::sax_parse(text.begin(), text.end(), &builder);
  if (builder.too_deep()) throw nesting_error();
  return !builder.overflow();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Overwrites every number token of `text` that a double cannot hold with "null" and blanks,
// so that lengths and positions stay as they were. Tokens are found as the JSON lexer finds
// them: strings are skipped, and a number is the longest prefix that fits the number grammar.
// Such a token is at least five characters long ("2e308"), so "null" always fits.
void null_out_overflowing_numbers(std::string& text) {
  const std::size_t n = text.size();
  auto digits_from = [&](std::size_t j) {
    while (j < n && is_digit(text[j])) ++j;
    return j;
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n;) {
        const char d = text[i++];
        if (d == '"') break;
        if (d == '\\') ++i;
      }
      continue;
    }
    std::size_t j = i + (c == '-' ? 1 : 0);
    if (j >= n || !is_digit(text[j])) {
      i = std::max(j, i + 1);
      continue;
    }
    j = text[j] == '0' ? j + 1 : digits_from(j);
    if (j + 1 < n && text[j] == '.' && is_digit(text[j + 1])) j = digits_from(j + 1);
    if (j < n && (text[j] == 'e' || text[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
      if (k < n && is_digit(text[k])) j = digits_from(k);
    }
    const std::string token = text.substr(i, j - i);
    if (std::isinf(std::strtod(token.c_str(), nullptr))) {
      assert(token.size() >= 4);
      text.replace(i, 4, "null");
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(i + 4),
                text.begin() + static_cast<std::ptrdiff_t>(j), ' ');
    }
    i = j;
  }
}

// A cursor over the text that only finds where values begin and end. Every failure means
// "not the simple shape this reader knows"; the caller then parses the whole text normally.
class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : s_(text) {}

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  std::size_t pos() const { return i_; }

  void skip_blanks() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool consume(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // The extent of the value starting here, or nullopt when it is cut short. `outer_depth`
  // arrays and objects enclose it; nesting beyond MAX_JSON_DEPTH throws nesting_error().
  std::optional<std::string_view> value(std::size_t outer_depth) {
    const std::size_t start = i_;
    const char c = peek();
    if (c == '"') {
      if (!skip_string()) return std::nullopt;
    } else if (c == '{' || c == '[') {
      if (!skip_nested(outer_depth)) return std::nullopt;
    } else {
      while (i_ < s_.size() && !is_delimiter(s_[i_])) ++i_;
      if (i_ == start) return std::nullopt;
    }
    return s_.substr(start, i_ - start);
  }

 private:
  // A NUL ends a token too: the parser reads it as the end of its input, so a scalar running
  // into one would be read short instead of refused.
  static bool is_delimiter(char c) {
    return c == ',' || c == ']' || c == '}' || c == ':' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == '"' || c == '[' || c == '{' || c == '\0';
  }

  bool skip_string() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') ++i_;
    }
    return false;
  }

  bool skip_nested(std::size_t outer_depth) {
    std::string open;  // the brackets not yet closed
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') {
        open.push_back(c);
        if (outer_depth + open.size() > MAX_JSON_DEPTH) throw nesting_error();
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return false;
        open.pop_back();
        if (open.empty()) return true;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads the elements of the array at the cursor, which `items_depth` - 1 arrays and objects
// enclose; nullopt when it is not well formed.
std::optional<std::vector<std::string_view>> read_items(Skimmer& in, std::size_t items_depth) {
  std::vector<std::string_view> items;
  if (!in.consume('[')) return std::nullopt;
  in.skip_blanks();
  if (in.consume(']')) return items;
  for (;;) {
    in.skip_blanks();
    auto item = in.value(items_depth);
    if (!item) return std::nullopt;
    // The few elements that are not records are checked here (a malformed one throws
    // Json::parse_error, and the whole parse then names the fault).
    if (item->front() != '{') parse_json(*item, items_depth);
    items.push_back(*item);
    in.skip_blanks();
    if (in.consume(']')) return items;
    if (!in.consume(',')) return std::nullopt;
  }
}

std::optional<SplitJson> try_split(std::string_view text, std::string_view list_key) {
  Skimmer in(text);
  SplitJson out;
  if (in.peek() == '[') {
    out.items = read_items(in, 1);
    if (!out.items) return std::nullopt;
    out.doc = Json::array();
  } else if (in.consume('{')) {
    out.doc = Json::object();
    in.skip_blanks();
    if (!in.consume('}')) {
      for (;;) {
        in.skip_blanks();
        if (in.peek() != '"') return std::nullopt;
        const auto key_text = in.value(1);
        if (!key_text) return std::nullopt;
        const std::string key = Json::parse(key_text->begin(), key_text->end()).get<std::string>();
        // A repeated list key would drop a list whose records were never checked: the whole
        // parse decides about such a document.
        if (key == list_key && out.items) return std::nullopt;
        in.skip_blanks();
        if (!in.consume(':')) return std::nullopt;
        in.skip_blanks();
        if (key == list_key && in.peek() == '[') {
          out.items = read_items(in, 2);
          if (!out.items) return std::nullopt;
          out.doc[key] = Json::array();
        } else {
          const auto value = in.value(1);
          if (!value) return std::nullopt;
          out.doc[key] = parse_json(*value, 1);
        }
        in.skip_blanks();
        if (in.consume('}')) break;
        if (!in.consume(',')) return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  in.skip_blanks();
  if (!in.at_end()) return std::nullopt;
  return out;
}

}  // namespace

ClientBadRequestError nesting_error() {
  return ClientBadRequestError("JSON nesting exceeds " + std::to_string(MAX_JSON_DEPTH) +
                               " levels.");
}

Json parse_json(std::string_view text, std::size_t outer_depth) {
  Json doc;
  if (build(text, outer_depth, doc)) return doc;
  // Seldom: a number beyond a double. Parse a copy with every such number read as null.
  std::string tamed(text);
  null_out_overflowing_numbers(tamed);
  doc = Json();
  if (build(tamed, outer_depth, doc)) return doc;
  // Not reached: the copy holds no number token that overflows.
  throw ClientBadRequestError("Malformed JSON: number overflow");
}

ClientBadRequestError malformed_json_error(const Json::parse_error& e, std::string_view text) {
  std::string reason = e.what();
  auto close = reason.find("] ");
  if (reason.rfind("[json.exception", 0) == 0 && close != std::string::npos)
    reason = reason.substr(close + 2);
  // Preview of the first 180 characters (code points, not bytes).
  std::size_t cut = 0, chars = 0;
  while (cut < text.size() && chars < 180) {
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  return ClientBadRequestError("Malformed JSON: " + reason +
                               " (body preview: " + std::string(text.substr(0, cut)) + ")");
}

Json parse_json_text(std::string_view text) {
  if (text.empty()) return Json::object();
  try {
    return parse_json(text);
  } catch (const Json::parse_error& e) {
    throw malformed_json_error(e, text);
  }
}

SplitJson parse_split_json(std::string_view text, std::string_view list_key) {
  std::optional<SplitJson> split;
  try {
    split = try_split(text, list_key);
  } catch (const Json::exception&) {
    split.reset();  // a malformed piece: the whole parse below reports it
  }
  if (split) return std::move(*split);
  SplitJson whole;
  whole.doc = parse_json(text);
  return whole;
}

}  // namespace quellor
