// HTTP/1.1 message framing of a request: how long its body is, decided once from the head, and
// refused when the head leaves it ambiguous (the ground of request smuggling).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellor::server::http {

struct BodyFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  // The declared length of a Kind::Length body; a number beyond 64 bits saturates, so it reads
  // as over any limit rather than as malformed.
  std::uint64_t length = 0;
};

// The framing given by the first Transfer-Encoding and Content-Length values (nullopt: absent).
// Content-Length is a list of one or more equal runs of digits ("5" or "5, 5"); empty counts as
// absent and 0 as no body. Transfer-Encoding must be exactly "chunked" (any case).
// Throws ClientBadRequestError: "Invalid Content-Length header: <value>" (a sign, a fraction, any
// non-digit), "Conflicting Content-Length values: <value>", "Unsupported Transfer-Encoding:
// <value>" and "Content-Length and Transfer-Encoding must not both be sent.".
BodyFraming body_framing(const std::optional<std::string>& transfer_encoding,
                         const std::optional<std::string>& content_length);

// The framing of a whole head: every Content-Length field and every Transfer-Encoding field
// counts, so repeated fields that disagree are refused as above.
BodyFraming head_framing(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace quellor::server::http
