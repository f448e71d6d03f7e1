// One parsed HTTP request: method, target, headers, query parameters and a lazy body reader.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "server/http/conn_reader.hpp"
#include "common/http_traffic.hpp"

namespace quellor::server::http {

// Splits a query string into parameters: '+' is a space, values are percent-decoded, the first
// occurrence of a name wins and an empty value counts as absent.
std::map<std::string, std::string> parse_query(std::string_view query);

// Reads the request body on demand with the server's limits and encodings. Reads at most once.
class RequestBody {
 public:
  RequestBody(ConnReader& reader, std::optional<std::string> transfer_encoding,
              std::optional<std::string> content_length, bool expect_continue,
              HttpTraffic* traffic);

  // The raw body bytes. Throws ClientBadRequestError for chunk-size faults, a bad or too large
  // Content-Length; ClientDisconnected when the connection fails.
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
  ConnReader& reader_;
  std::optional<std::string> transfer_encoding_;
  std::optional<std::string> content_length_;
  bool expect_continue_;
  HttpTraffic* traffic_;
  bool consumed_ = false;
  bool read_ = false;
  std::string body_;
};

// Decodes a body as JSON: empty or blank gives {}, gzip by header or magic bytes, BOM dropped,
// invalid UTF-8 replaced. Throws ClientBadRequestError "Malformed gzip body: …" or
// "Malformed JSON: … (body preview: …)".
Json decode_json_body(const std::string& raw, const std::optional<std::string>& content_encoding);

// The steps of decode_json_body before parsing: the body's JSON text, gunzipped, without BOM,
// invalid UTF-8 replaced, blanks trimmed (empty for a blank body). Reuses `raw`'s buffer when
// nothing needs replacing. Throws ClientBadRequestError "Malformed gzip body: …".
std::string decode_json_text(std::string raw, const std::optional<std::string>& content_encoding);
// (parse_json_text in common/json_text.hpp parses it.)

// Decompresses gzip data (one or more members). Throws std::runtime_error with zlib's reason.
std::string gunzip(std::string_view data);

struct Request {
  std::string method;
  std::string target;  // as received, query included
  std::string path;
  std::string request_line;
  std::string client_ip;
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
