// Writes responses on one connection: JSON, bytes, redirects and chunked streams, with the access
// log line and the byte counters. Route handlers see only this object, never the socket.
// For a HEAD request send_json, send_bytes and send_raw write the head only (its Content-Length
// still that of the body left out); routes never see HEAD.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/http_traffic.hpp"
#include "common/json.hpp"
#include "server/http/request.hpp"
#include "server/http/transport.hpp"

namespace quellor::server::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Unread request bodies up to this size are skipped to keep the connection; larger ones close it.
inline constexpr std::size_t kMaxDrainBytes = 1024 * 1024;

class ResponseWriter {
 public:
  ResponseWriter(Transport& transport, const Request& request, HttpTraffic* traffic, bool quiet,
                 bool keep_alive);

  // Sends `obj` as compact ASCII-escaped JSON with the CORS header and `extra` headers after it.
  // Socket errors are swallowed: the response is lost and the connection closes.
  void send_json(const Json& obj, int status = 200, const HeaderList& extra = {});
  // Status 200 with the given content type and optional Content-Disposition.
  void send_bytes(std::string_view data, std::string_view content_type,
                  std::string_view disposition = {});
  // 302 to `location`, empty body, no CORS header.
  void send_redirect(std::string_view location);
  // Any status with explicit headers and body (used by the HTTP layer's own answers).
  void send_raw(int status, const HeaderList& headers, std::string_view body);

  // Starts a chunked response; afterwards only write_chunk / finish_chunked may be called. To an
  // HTTP/1.0 peer the body is sent as it is and ends with the connection.
  void start_chunked(int status, const HeaderList& headers);
  // Writes one chunk (nothing for empty data). Throws ClientDisconnected when the peer is gone,
  // so a streaming producer stops at once.
  void write_chunk(std::string_view data);
  // Writes the closing zero-length chunk.
  void finish_chunked();

  // Starts an open-ended body without length or chunking (the event stream); the connection
  // closes after it. write_stream then writes raw bytes, not counted as HTTP traffic, and throws
  // ClientDisconnected when the peer is gone.
  void start_stream(int status, const HeaderList& headers);
  void write_stream(std::string_view data);

  bool started() const { return started_; }
  bool keep_alive() const { return keep_alive_ && !broken_; }
  void force_close() { keep_alive_ = false; }
  int status() const { return status_; }

 private:
  void write_head(int status, const HeaderList& headers, std::optional<std::size_t> length);
  bool write(std::string_view data);  // false when the connection is gone

  Transport& transport_;
  const Request& request_;
  HttpTraffic* traffic_;
  bool quiet_;
  bool keep_alive_;
  bool head_only_;          // the request is HEAD: heads are sent, bodies never
  bool unchunked_ = false;  // a "chunked" body sent plain to an HTTP/1.0 peer
  bool started_ = false;
  bool broken_ = false;
  int status_ = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" of the current moment.
std::string http_date_now();
// The reason phrase of a status code ("OK", "Not Found", …).
std::string reason_phrase(int status);

}  // namespace quellor::server::http
