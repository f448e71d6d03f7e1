// Reading and checking the head of one HTTP/1.x request: request line and header fields.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/http/conn_reader.hpp"
#include "server/http/framing.hpp"

namespace quellor::server::http {

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;    // "HTTP/1.1"
  int minor_version = 1;  // of HTTP/1.x
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = false;
  BodyFraming framing;  // how the body is delimited, checked against every framing field
};

// A malformed head: the HTTP layer answers `status` with `message` and closes the connection.
class HeadError : public std::runtime_error {
 public:
  HeadError(int status, const std::string& message, std::string request_line = "")
      : std::runtime_error(message), status_(status), request_line_(std::move(request_line)) {}
  int status() const { return status_; }
  const std::string& request_line() const { return request_line_; }

 private:
  int status_;
  std::string request_line_;
};

inline constexpr std::size_t kMaxHeadLine = 65536;
inline constexpr std::size_t kMaxHeaders = 100;

// Reads the next request head. Returns nullopt when the peer closed the connection before
// sending anything. Throws HeadError for a malformed head, also 400 for framing that could be
// read in more than one way (see head_framing), and ClientDisconnected when the connection
// fails or ends inside the head.
std::optional<RequestHead> read_request_head(ConnReader& reader);

}  // namespace quellor::server::http
