#include "common/json_text.hpp"

#include <string>

namespace quellor {

namespace {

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

  // The extent of the value starting here, or nullopt when it is cut short.
  std::optional<std::string_view> value() {
    const std::size_t start = i_;
    const char c = peek();
    if (c == '"') {
      if (!skip_string()) return std::nullopt;
    } else if (c == '{' || c == '[') {
      if (!skip_nested()) return std::nullopt;
    } else {
      while (i_ < s_.size() && !is_delimiter(s_[i_])) ++i_;
      if (i_ == start) return std::nullopt;
    }
    return s_.substr(start, i_ - start);
  }

 private:
  static bool is_delimiter(char c) {
    return c == ',' || c == ']' || c == '}' || c == ':' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == '"' || c == '[' || c == '{';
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

  bool skip_nested() {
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

// Reads the elements of the array at the cursor; nullopt when it is not well formed.
std::optional<std::vector<std::string_view>> read_items(Skimmer& in) {
  std::vector<std::string_view> items;
  if (!in.consume('[')) return std::nullopt;
  in.skip_blanks();
  if (in.consume(']')) return items;
  for (;;) {
    in.skip_blanks();
    auto item = in.value();
    if (!item) return std::nullopt;
    // The few elements that are not records are checked here; the whole parse names a fault.
    if (item->front() != '{' && !Json::accept(item->begin(), item->end())) return std::nullopt;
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
    out.items = read_items(in);
    if (!out.items) return std::nullopt;
    out.doc = Json::array();
  } else if (in.consume('{')) {
    out.doc = Json::object();
    in.skip_blanks();
    if (!in.consume('}')) {
      for (;;) {
        in.skip_blanks();
        if (in.peek() != '"') return std::nullopt;
        const auto key_text = in.value();
        if (!key_text) return std::nullopt;
        const std::string key = Json::parse(key_text->begin(), key_text->end()).get<std::string>();
        in.skip_blanks();
        if (!in.consume(':')) return std::nullopt;
        in.skip_blanks();
        if (key == list_key && in.peek() == '[') {
          out.items = read_items(in);
          if (!out.items) return std::nullopt;
          out.doc[key] = Json::array();
        } else {
          const auto value = in.value();
          if (!value) return std::nullopt;
          out.doc[key] = Json::parse(value->begin(), value->end());
          if (key == list_key) out.items.reset();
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
    return Json::parse(text.begin(), text.end());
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
  whole.doc = Json::parse(text.begin(), text.end());
  return whole;
}

}  // namespace quellor
