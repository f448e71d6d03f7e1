/*
 * Decides how the end of a request body is found: no body, a counted length or chunks. Both entry
 * points collect header values into lists and pass them to the same rules, so a single value and a
 * whole head are judged alike. Contradictory headers throw ClientBadRequestError instead of one
 * being picked, because a wrong body end would make leftover body bytes read as the next request.
 */
#include "server/http/framing.hpp"

#include <limits>
#include <string_view>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quellor::server::http {

namespace {

// One run of digits; saturates beyond 64 bits. nullopt for anything else.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since a wrapped product would pass a huge length off as a small
    // one. At n = 1844674407370955161 a 5 still fits exactly, while a 6 saturates; once at the
    // maximum, n stays there.
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return n;
}

// The value of a Content-Length list ("5" or "5, 5"); nullopt when blank.
std::optional<std::uint64_t> content_length_value(const std::string& value) {
  if (trim_view(value).empty()) return std::nullopt;
  std::optional<std::uint64_t> agreed;
  std::string_view rest = value;
  for (;;) {
    const auto comma = rest.find(',');
    // Each list element must be a plain number, so "5," fails on its empty second element and "+5"
    // on its sign.
    auto n = digits_value(trim_view(rest.substr(0, comma)));
    if (!n) throw ClientBadRequestError("Invalid Content-Length header: " + value);
    if (agreed && *agreed != *n) {
      throw ClientBadRequestError("Conflicting Content-Length values: " + value);
    }
    agreed = n;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return agreed;
}

BodyFraming framing_of(const std::vector<std::string>& transfer_encodings,
                       const std::vector<std::string>& content_lengths) {
  std::optional<std::uint64_t> length;
  std::string first_length;
  for (const auto& v : content_lengths) {
    auto n = content_length_value(v);
    if (!n) continue;
    if (length && *length != *n) {
      throw ClientBadRequestError("Conflicting Content-Length values: " + first_length + ", " +
                                  trim(v));
    }
    if (!length) first_length = trim(v);
    length = n;
  }
  if (!transfer_encodings.empty()) {
    std::string joined;
    // Repeated headers are judged as one list, so "gzip" followed by "chunked" becomes "gzip,
    // chunked" and is refused.
    for (const auto& v : transfer_encodings) joined += (joined.empty() ? "" : ", ") + trim(v);
    if (to_lower(joined) != "chunked") {
      throw ClientBadRequestError("Unsupported Transfer-Encoding: " + joined);
    }
    bool any_length = false;
    // Looks at the text, not the number: "Content-Length: 0" beside chunked is still a conflict, a
    // blank value is not.
    for (const auto& v : content_lengths) any_length = any_length || !trim_view(v).empty();
    if (any_length) {
      throw ClientBadRequestError("Content-Length and Transfer-Encoding must not both be sent.");
    }
    return {BodyFraming::Kind::Chunked, 0};
  }
  if (!length || *length == 0) return {};
  return {BodyFraming::Kind::Length, *length};
}

}  // namespace

BodyFraming body_framing(const std::optional<std::string>& transfer_encoding,
                         const std::optional<std::string>& content_length) {
  std::vector<std::string> te, cl;
  if (transfer_encoding) te.push_back(*transfer_encoding);
  if (content_length) cl.push_back(*content_length);
  return framing_of(te, cl);
}

BodyFraming head_framing(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> te, cl;
  for (const auto& [name, value] : headers) {
    // Comparing the size first spares a lowercase copy of most names; 17 and 14 are the lengths of
    // the two names. Every repeat is collected, so conflicting duplicates reach the check.
    if (name.size() == 17 && to_lower(name) == "transfer-encoding") te.push_back(value);
    if (name.size() == 14 && to_lower(name) == "content-length") cl.push_back(value);
  }
  return framing_of(te, cl);
}

}  // namespace quellor::server::http
