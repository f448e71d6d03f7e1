/*
 * Builds a RequestHead from the lines a ConnReader delivers, or throws an error carrying the
 * status to answer. The request line comes first and its version is checked before any header is
 * read. Header lines are then collected up to the empty line that ends the head. Body framing and
 * connection persistence are worked out last, because both need the complete header list. Once the
 * request line is known, each HeadError carries it.
 */
#include "server/http/request_head.hpp"

#include <cctype>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quellor::server::http {

namespace {

// Removes at most one LF and then one CR, so "a\r\n" and "a\n" both give "a", while "a\r\r\n"
// keeps one CR.
std::string strip_eol(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Trailing blanks leave j equal to i, so they add no empty word to the count the caller
    // checks.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool is_token(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Without the unsigned cast, bytes above 127 could compare as negative numbers where char is
    // signed.
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string::npos)
      return false;
  }
  return true;
}

}  // namespace

std::optional<RequestHead> read_request_head(ConnReader& reader) {
  std::string raw;
  // Blank lines before a request line are skipped.
  for (int blank = 0;; ++blank) {
    // One byte more than the limit is requested so that an overlong line shows up as 65537 bytes
    // instead of looking like a full one.
    raw = reader.read_line(kMaxHeadLine + 1);
    if (raw.empty()) return std::nullopt;
    if (raw.size() > kMaxHeadLine) throw HeadError(414, "Request line too long");
    // The counter starts at 0, so 16 blank lines are skipped; a 17th falls through, splits into no
    // words and gets the 400 below.
    if (strip_eol(raw).empty() && blank < 16) continue;
    break;
  }
  if (raw.back() != '\n') throw ClientDisconnected("connection ended inside the request line");
  RequestHead head;
  head.request_line = strip_eol(raw);
  auto words = split_ws(head.request_line);
  if (words.size() != 3) {
    throw HeadError(400, "Bad request syntax", head.request_line);
  }
  head.method = words[0];
  head.target = words[1];
  head.version = words[2];
  if (!is_token(head.method)) throw HeadError(400, "Bad request syntax", head.request_line);
  int major = -1, minor = -1;
  if (head.version.rfind("HTTP/", 0) == 0) {
    auto rest = head.version.substr(5);
    auto dot = rest.find('.');
    if (dot != std::string::npos) {
      auto ma = parse_int_strict(rest.substr(0, dot));
      auto mi = parse_int_strict(rest.substr(dot + 1));
      // Both sides of the dot must be non-empty and hold digits, which rules out signs such as
      // "HTTP/+1.1".
      bool digits = !rest.substr(0, dot).empty() && !rest.substr(dot + 1).empty();
      for (char c : rest)
        digits = digits && (std::isdigit(static_cast<unsigned char>(c)) || c == '.');
      if (ma && mi && digits) {
        major = static_cast<int>(*ma);
        minor = static_cast<int>(*mi);
      }
    }
  }
  // A version that did not parse leaves major at -1 and gets 400; "HTTP/2.0" parses and gets 505
  // instead.
  if (major < 0) throw HeadError(400, "Bad request version", head.request_line);
  if (major != 1) throw HeadError(505, "Invalid HTTP version", head.request_line);
  head.minor_version = minor;

  for (;;) {
    std::string line = reader.read_line(kMaxHeadLine + 1);
    if (line.empty()) throw ClientDisconnected("connection ended inside the request head");
    if (line.size() > kMaxHeadLine) throw HeadError(431, "Line too long", head.request_line);
    if (line.back() != '\n') throw ClientDisconnected("connection ended inside the request head");
    line = strip_eol(line);
    if (line.empty()) break;
    // With no header yet there is nothing to continue, so an indented first line goes on to the
    // name check and fails there.
    if ((line[0] == ' ' || line[0] == '\t') && !head.headers.empty()) {
      head.headers.back().second += " " + trim(line);  // obsolete line folding
      continue;
    }
    auto colon = line.find(':');
    // The name is tested untrimmed, so "Host : x" is refused for the blank before its colon, and
    // ":x" for its empty name.
    if (colon == std::string::npos || !is_token(line.substr(0, colon))) {
      throw HeadError(400, "Bad header line", head.request_line);
    }
    // Tested before the insert: the 100th header is still stored, the 101st is refused.
    if (head.headers.size() >= kMaxHeaders) {
      throw HeadError(431, "Too many headers", head.request_line);
    }
    head.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }

  try {
    head.framing = head_framing(head.headers);
  } catch (const ClientBadRequestError& e) {
    throw HeadError(400, e.what(), head.request_line);
  }

  std::string connection;
  for (const auto& [k, v] : head.headers) {
    if (to_lower(k) == "connection") connection = to_lower(v);
  }
  // From minor version 1 on, connections persist unless "close" is given; HTTP/1.0 has to ask for
  // it.
  if (minor >= 1) {
    head.keep_alive = connection.find("close") == std::string::npos;
  } else {
    head.keep_alive = connection.find("keep-alive") != std::string::npos;
  }
  // An HTTP/1.0 peer cannot mean chunked framing; whatever it sent after is not trusted.
  if (minor == 0 && head.framing.kind == BodyFraming::Kind::Chunked) head.keep_alive = false;
  return head;
}

}  // namespace quellor::server::http
