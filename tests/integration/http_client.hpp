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
  std::string error;  // curl's error text and its detail when the request failed
};

struct HttpOptions {
  std::vector<std::string> headers{};  // "Name: value"
  bool chunked = false;                // send the body with Transfer-Encoding: chunked
  // TLS: the certificate file the server's certificate must chain to; peer and host name are
  // then verified. Empty: curl's defaults.
  std::string ca_file{};
  long ssl_version = 0;                // CURLOPT_SSLVERSION (minimum | maximum); 0: curl's default
  std::string ssl_ciphers{};           // CURLOPT_SSL_CIPHER_LIST; empty: curl's default
  std::vector<std::string> resolve{};  // CURLOPT_RESOLVE entries "host:port:address"
  long timeout_sec = 30;
};

// One request on a fresh connection. `method` is GET, POST, PUT, OPTIONS, ...
HttpResult http_request(const std::string& method, const std::string& url,
                        const std::string& body = "", const HttpOptions& opts = {});

// A new TCP connection to 127.0.0.1:`port` (the caller closes it). Throws when refused.
int connect_loopback(int port);

// Sends `bytes` on a new TCP connection to 127.0.0.1:`port`, optionally half-closes, and reads
// until the server closes or `timeout_ms` passes. Returns what the server sent.
std::string raw_exchange(int port, const std::string& bytes, int timeout_ms = 3000,
                         bool half_close = false);

// A TCP port that was free a moment ago.
int free_port();

std::string gzip_bytes(const std::string& data);

}  // namespace quellor::testing
