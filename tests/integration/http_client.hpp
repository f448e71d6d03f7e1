// Test-side HTTP clients: libcurl for well-formed requests, a raw socket for malformed ones.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

namespace quellor::testing {

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string error;                           // curl's error text when the request failed
};

struct HttpOptions {
  std::vector<std::string> headers;  // "Name: value"
  bool chunked = false;              // send the body with Transfer-Encoding: chunked
};

// One request on a fresh connection. `method` is GET, POST, PUT, OPTIONS, ...
HttpResult http_request(const std::string& method, const std::string& url,
                        const std::string& body = "", const HttpOptions& opts = {});

// Sends `bytes` on a new TCP connection to 127.0.0.1:`port`, optionally half-closes, and reads
// until the server closes or `timeout_ms` passes. Returns what the server sent.
std::string raw_exchange(int port, const std::string& bytes, int timeout_ms = 3000,
                         bool half_close = false);

// A TCP port that was free a moment ago.
int free_port();

std::string gzip_bytes(const std::string& data);

}  // namespace quellor::testing
