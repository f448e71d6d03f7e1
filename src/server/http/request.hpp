// One parsed HTTP request: method, target, headers, query parameters and a lazy body reader.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/http_traffic.hpp"
#include "common/json.hpp"
#include "server/http/conn_reader.hpp"
#include "server/http/framing.hpp"

namespace quellor::server::http {

// Splits a query string into parameters: '+' is a space, values are percent-decoded, the first
// occurrence of a name wins and an empty value counts as absent.
std::map<std::string, std::string> parse_query(std::string_view query);

// Reads the request body on demand with the server's limits and encodings. Reads at most once.
// The framing comes from the Transfer-Encoding and Content-Length values (body_framing); framing
// that body_framing refuses is a body that cannot be read or skipped.
class RequestBody {
 public:
  // Trailer fields after the last chunk: at most this many lines of at most this many bytes.
  static constexpr std::size_t kMaxTrailerLines = 100;
  static constexpr std::size_t kMaxTrailerLine = 8192;

  RequestBody(ConnReader& reader, std::optional<std::string> transfer_encoding,
              std::optional<std::string> content_length, bool expect_continue,
              HttpTraffic* traffic);

  // The raw body bytes. Throws ClientBadRequestError for refused framing, chunk faults (size,
  // data not followed by CRLF, an endless trailer), a too large Content-Length;
  // ClientDisconnected when the connection fails or times out.
  const std::string& raw();
  // Reads the body like raw() and hands its bytes over; raw() is empty afterwards.
  std::string take();
  // True once the body has been read whole (or there is none), so the connection can carry
  // another request.
  bool consumed() const { return consumed_; }
  // A body that will be skipped rather than read: true when a small Content-Length body can be
  // drained cheaply; false means the connection should close after the response.
  bool drain_if_small(std::size_t max_bytes);
  // Whether drain_if_small(max_bytes) could skip the body (checks headers only, reads nothing).
  bool drainable(std::size_t max_bytes) const;
  // Whether the request declares a body at all.
  bool declared() const;

 private:
  void send_continue();
  void read_chunked();
  void read_trailer();
  ConnReader& reader_;
  BodyFraming framing_;
  std::optional<std::string> framing_error_;  // why the framing was refused
  bool expect_continue_;
  HttpTraffic* traffic_;
  bool consumed_ = false;
  bool read_ = false;
  std::string body_;
};

// Decodes a body as JSON: empty or blank gives {}, gzip by header or magic bytes (inflated to
// at most the request body limit), BOM dropped, invalid UTF-8 replaced. Throws
// ClientBadRequestError "Malformed gzip body: …", "Decompressed request body exceeds 50 MB
// limit." or "Malformed JSON: … (body preview: …)".
Json decode_json_body(const std::string& raw, const std::optional<std::string>& content_encoding);

// The steps of decode_json_body before parsing: the body's JSON text, gunzipped, without BOM,
// invalid UTF-8 replaced, blanks trimmed (empty for a blank body). Reuses `raw`'s buffer when
// nothing needs replacing. Throws ClientBadRequestError "Malformed gzip body: …" or
// "Decompressed request body exceeds 50 MB limit.".
std::string decode_json_text(std::string raw, const std::optional<std::string>& content_encoding);
// (parse_json_text in common/json_text.hpp parses it.)

// Gzip data that inflates beyond the size allowed.
class GunzipTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decompresses gzip data (one or more members), stopping as soon as the output would exceed
// `max_size` bytes (GunzipTooLarge). Throws std::runtime_error with zlib's reason otherwise.
std::string gunzip(std::string_view data,
                   std::size_t max_size = std::numeric_limits<std::size_t>::max());

struct Request {
  std::string method;
  std::string target;  // as received, query included
  std::string path;
  std::string request_line;
  std::string client_ip;
  bool http_1_0 =
      false;  // the peer speaks HTTP/1.0: no chunked responses, keep-alive only on request
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> query;
  RequestBody* body = nullptr;

  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Query parameter, or nullopt when absent or empty.
  std::optional<std::string> param(const std::string& name) const;
  // A flag parameter: true when its text, lower-cased, is "1", "true" or "yes".
  bool flag_param(const std::string& name) const;
  // A number parameter read leniently; nullopt when absent or unparsable.
  std::optional<double> float_param(const std::string& name) const;
  // An integer parameter read leniently (halves to even); `def` when absent or unparsable.
  std::int64_t int_param(const std::string& name, std::int64_t def) const;

  const std::string& read_raw_body() const { return body->raw(); }
  Json read_json_body() const;
  // Like read_json_body, but requires an object ("JSON request body must be an object.").
  Json read_json_object() const;
};

}  // namespace quellor::server::http
