// A small blocking HTTP client on one libcurl handle, so a node keeps its connection alive
// across flushes. One client per thread; not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef void CURL;

namespace quellor::nodesim {

struct HttpResponse {
  long status = 0;  // 0 when no response arrived
  std::string body;
  std::string error;     // the transport error, "" when a response arrived
  double seconds = 0.0;  // wall time of the exchange
};

// Makes libcurl ready for use by several threads. Call once before the first client is made
// (it is idempotent and thread-safe).
void init_http();

class HttpClient {
 public:
  // `base_url` without a trailing path, e.g. "http://127.0.0.1:8080". Proxies from the
  // environment are ignored. Throws std::runtime_error when libcurl cannot make a handle.
  HttpClient(std::string base_url, double timeout_sec);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` to base_url + path with the given extra header lines ("Name: value").
  // Never throws for transport errors: they come back in HttpResponse::error.
  HttpResponse post(std::string_view path, std::string_view body,
                    const std::vector<std::string>& headers);

 private:
  std::string base_url_;
  CURL* curl_ = nullptr;
};

}  // namespace quellor::nodesim
