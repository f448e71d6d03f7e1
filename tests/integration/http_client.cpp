/*
 * Gives the tests a blocking client at two levels. http_request sends a well-formed request
 * through libcurl, whose callbacks fill the result's body and headers and, for chunked uploads,
 * pull the request body from a ReadState. raw_exchange writes the caller's bytes unchanged to a
 * loopback socket, for input that curl would not produce. Every call opens and closes its own
 * handle or socket, so calls share no state here. The remaining helpers pick a port and compress a
 * body.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace quellor::testing {

namespace {
// curl may deliver a body in several pieces, so each is appended. Returning anything but the full
// size would make curl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}
// Called once per header line. "Content-Type: text/html\r\n" is stored as "content-type" ->
// "text/html", so tests look names up in lower case. A status line such as "HTTP/1.1 200 OK" has
// no colon and is passed over; a repeated header keeps its last value.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}
// Progress through an upload. The body is borrowed, so it must outlive the transfer.
struct ReadState {
  const std::string* body;
  size_t pos = 0;
};
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<ReadState*>(user);
  // Once the body is used up this is 0, which tells curl that the upload has ended.
  size_t take = std::min(size * n, st->body->size() - st->pos);
  std::copy_n(st->body->data() + st->pos, take, buf);
  st->pos += take;
  return take;
}
}  // namespace

// A transport failure does not throw: it is described in `error`, and the status stays 0 if no
// response arrived.
HttpResult http_request(const std::string& method, const std::string& url,
                        const std::string& body, const HttpOptions& opts) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, opts.timeout_sec);
  if (!opts.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (opts.ssl_version != 0) curl_easy_setopt(c, CURLOPT_SSLVERSION, opts.ssl_version);
  if (!opts.ssl_ciphers.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, opts.ssl_ciphers.c_str());
  }
  curl_slist* resolve = nullptr;
  for (const auto& r : opts.resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_slist* hdrs = nullptr;
  for (const auto& h : opts.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  // A header with no value removes curl's own, so a large body is sent without waiting for "100
  // Continue".
  hdrs = curl_slist_append(hdrs, "Expect:");
  ReadState rs{&body};
  // An empty POST also takes this path; otherwise curl would frame it like a GET, with no
  // Content-Length.
  if (method == "POST" || !body.empty()) {
    if (opts.chunked) {
      hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
      // UPLOAD switches curl to PUT, so the custom request name is what keeps the caller's method
      // on the wire.
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &rs);
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      // curl does not copy this data, so `body` must live until the transfer ends. The explicit
      // size lets it contain zero bytes, as gzip data does.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') r.error += std::string(": ") + errbuf;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // curl only borrows its lists, so they are freed after the transfer has finished.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  curl_slist_free_all(resolve);
  return r;
}

// The caller owns the returned descriptor and must close it.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// Returns whatever arrived before the peer closed, an error occurred or the time ran out. On a
// connection the server keeps open, that means waiting the full timeout.
std::string raw_exchange(int port, const std::string& bytes, int timeout_ms, bool half_close) {
  int fd = connect_loopback(port);
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The loop then stops sending but still reads any answer already
    // given.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Signals end of input to the server while leaving the reading side open for its answer.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[8192];
  for (;;) {
    // Recomputed on each pass, so a server that trickles bytes cannot stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Binding with port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed so that the caller can bind the port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string gzip_bytes(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized to the worst case, so a single deflate call with Z_FINISH can complete; the string is
  // then cut to the bytes written.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace quellor::testing
