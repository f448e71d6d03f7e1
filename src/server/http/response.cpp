/*
 * Formats responses and sends them through a Transport, with all output passing through one
 * private write. Each response starts in write_head, which settles whether the connection can
 * persist, logs the request and sends the status line and headers. Complete bodies follow at once
 * with a Content-Length, while chunked and open-ended ones are written piece by piece after their
 * start call. The first failed write marks the writer broken: complete responses then end quietly,
 * streaming calls throw ClientDisconnected to stop their producer.
 */
#include "server/http/response.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <ctime>

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace quellor::server::http {

std::string http_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, so connection threads do not share the static buffer that gmtime
  // uses.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string reason_phrase(int status) {
  auto sv = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(sv.data(), sv.size());
}

// Transport and request are kept by reference and must outlive the writer. `traffic` may be null,
// which turns byte counting off.
ResponseWriter::ResponseWriter(Transport& transport, const Request& request, HttpTraffic* traffic,
                               bool quiet, bool keep_alive)
    : transport_(transport),
      request_(request),
      traffic_(traffic),
      quiet_(quiet),
      keep_alive_(keep_alive),
      head_only_(request.method == "HEAD") {}

bool ResponseWriter::write(std::string_view data) {
  // After one failure nothing more reaches the transport, so no later bytes can follow a message
  // that was cut off midway.
  if (broken_) return false;
  try {
    transport_.write_all(data);
    return true;
  } catch (const std::exception&) {
    broken_ = true;
    return false;
  }
}

void ResponseWriter::write_head(int status, const HeaderList& headers,
                                std::optional<std::size_t> length) {
  // Set before any byte goes out, so started() is true even when sending the head fails.
  started_ = true;
  status_ = status;
  // A body we did not read stands in the way of the next request: a small one is skipped after
  // this response (the session loop does it), otherwise the connection closes after it.
  if (request_.body && !request_.body->drainable(kMaxDrainBytes)) keep_alive_ = false;
  // Logged before sending, so a response lost on the way still has its access line.
  if (!quiet_) {
    console_line(fmt::format("{} \"{}\" {} -", request_.client_ip, request_.request_line, status));
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nServer: Quellor-Server/2.8\r\nDate: {}\r\n",
                                 status, reason_phrase(status), http_date_now());
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (length) head += fmt::format("Content-Length: {}\r\n", *length);
  // keep_alive_ must have its final value by here, since this header tells the peer what will
  // happen; callers that want a close clear it before calling write_head.
  if (!keep_alive_) {
    head += "Connection: close\r\n";
  } else if (request_.http_1_0) {
    head += "Connection: keep-alive\r\n";  // an HTTP/1.0 peer closes unless told otherwise
  }
  head += "\r\n";
  // The result is not needed here: a failure stays in broken_, which makes the body write return
  // false and the start calls throw.
  write(head);
}

void ResponseWriter::send_raw(int status, const HeaderList& headers, std::string_view body) {
  write_head(status, headers, body.size());
  if (!body.empty() && !head_only_) write(body);
}

void ResponseWriter::send_json(const Json& obj, int status, const HeaderList& extra) {
  std::string body = dump_json(obj);
  HeaderList headers = {{"Content-Type", "application/json; charset=utf-8"},
                        {"Access-Control-Allow-Origin", "*"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  write_head(status, headers, body.size());
  // The order of the conditions matters: HEAD skips the write, and bytes are counted only after
  // the whole body was written.
  if (!head_only_ && write(body) && traffic_) traffic_->bytes_sent += body.size();
}

void ResponseWriter::send_bytes(std::string_view data, std::string_view content_type,
                                std::string_view disposition) {
  HeaderList headers = {{"Content-Type", std::string(content_type)},
                        {"Access-Control-Allow-Origin", "*"}};
  if (!disposition.empty()) headers.emplace_back("Content-Disposition", std::string(disposition));
  write_head(200, headers, data.size());
  if (!head_only_ && write(data) && traffic_) traffic_->bytes_sent += data.size();
}

void ResponseWriter::send_redirect(std::string_view location) {
  // The explicit zero length lets a peer on a persistent connection see that the response is
  // complete.
  write_head(302, {{"Location", std::string(location)}}, 0);
}

void ResponseWriter::start_chunked(int status, const HeaderList& headers) {
  HeaderList h = headers;
  if (request_.http_1_0) {
    // HTTP/1.0 has no chunked coding: the body runs to the close of the connection.
    unchunked_ = true;
    keep_alive_ = false;
  } else {
    h.emplace_back("Transfer-Encoding", "chunked");
  }
  write_head(status, h, std::nullopt);
  if (broken_) throw ClientDisconnected();
}

void ResponseWriter::write_chunk(std::string_view data) {
  // An empty chunk would be encoded as "0\r\n\r\n", which is the end marker, and would finish the
  // body early.
  if (data.empty()) return;
  if (unchunked_) {
    if (!write(data)) throw ClientDisconnected();
  } else {
    // The size line is hexadecimal: 26 bytes of data start with "1a\r\n". Size, data and closing
    // CRLF go out in one write.
    std::string frame = fmt::format("{:x}\r\n", data.size());
    frame.append(data);
    frame.append("\r\n");
    if (!write(frame)) throw ClientDisconnected();
  }
  // Counts the data without its framing: 26 bytes count as 26, although the chunked frame takes
  // 32.
  if (traffic_) traffic_->bytes_sent += data.size();
}

void ResponseWriter::start_stream(int status, const HeaderList& headers) {
  keep_alive_ = false;
  HeaderList h = headers;
  // write_head adds its own "Connection: close", so one supplied by the caller would appear twice.
  h.erase(
      std::remove_if(h.begin(), h.end(), [](const auto& kv) { return kv.first == "Connection"; }),
      h.end());
  write_head(status, h, std::nullopt);
  if (broken_) throw ClientDisconnected();
}

void ResponseWriter::write_stream(std::string_view data) {
  if (!write(data)) throw ClientDisconnected();
}

void ResponseWriter::finish_chunked() {
  // A plain body ends when the connection closes; the marker would arrive as part of its content.
  if (unchunked_) return;
  if (!write("0\r\n\r\n")) throw ClientDisconnected();
}

}  // namespace quellor::server::http
