// HTTPS on the main listener, with real TLS handshakes: certificate verification by a client,
// protocol versions, silent and plain-text clients, and the certificate download.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "http_client.hpp"
#include "server/tls/cert_files.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

using server::ServerApp;
using server::ServerConfig;
using server::http::Gate;
using server::http::Request;
using server::http::ResponseWriter;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when the server has closed `fd` (end of stream or reset) within `timeout_ms`.
bool closed_by_server(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// HTTPS with a self-signed pair made in the server's temporary directory.
auto https_on(std::string san = "") {
  return [san](ServerConfig& c) {
    c.https = true;
    c.ssl_san = san;
  };
}

HttpOptions verified(const TestServer& s) {
  HttpOptions o;
  o.ca_file = const_cast<TestServer&>(s).app().ctx->ssl_cert_path;
  return o;
}

void add_echo_route(ServerApp& app) {
  app.ctx->router->add("POST", "/t/echo", Gate::Api, false,
                       [](const server::HandlerContext&, const Request& req, ResponseWriter& w) {
                         w.send_bytes(req.read_raw_body(), "application/octet-stream");
                       });
}

// A TLS server outside the one under test that accepts TLS 1.0 and 1.1 (security level 0) with
// the same certificate: it shows that the client set-up used against the server under test can
// really speak those versions. Answers every connection with an empty 200.
class LegacyTlsServer {
 public:
  LegacyTlsServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("legacy server: cannot load the pair");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("legacy server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LegacyTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[1024];
        int n;
        while (req.find("\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          req.append(buf, static_cast<std::size_t>(n));
        }
        const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, resp, sizeof resp - 1);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Https, ClientVerifiesTheSelfSignedCertificateByEveryName) {
  TestServer s(https_on("192.168.77.5, DNS:nodes.lan.example"), add_echo_route);
  ASSERT_TRUE(s.url("/").rfind("https://", 0) == 0);
  const std::string port = std::to_string(s.port());
  HttpOptions opts = verified(s);
  opts.resolve = {"nodes.lan.example:" + port + ":127.0.0.1",
                  "other.example:" + port + ":127.0.0.1"};

  for (const std::string host : {"127.0.0.1", "localhost", "nodes.lan.example"}) {
    auto r = http_request("GET", "https://" + host + ":" + port + "/api/health", "", opts);
    ASSERT_EQ(r.status, 200) << host << ": " << r.error;
    Json health = Json::parse(r.body);
    EXPECT_EQ(health["https_enabled"], true);
    std::string fp = health["ssl_cert_sha256"];
    EXPECT_EQ(fp, server::tls::get_cert_sha256(s.app().ctx->ssl_cert_path));
    EXPECT_EQ(fp.size(), 95u);
  }
  // Verification is really on: a name the certificate does not carry is refused.
  auto wrong = http_request("GET", "https://other.example:" + port + "/api/health", "", opts);
  EXPECT_EQ(wrong.status, 0);
  EXPECT_NE(wrong.error, "");

  // Request bodies and responses of many TLS records, fixed-length and chunked.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  for (bool chunked : {false, true}) {
    HttpOptions o = verified(s);
    o.chunked = chunked;
    auto r = http_request("POST", s.url("/t/echo"), big, o);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(r.body == big) << "chunked=" << chunked << " size " << r.body.size();
  }
}

long tls_range(long min, long max) { return min | max; }

TEST(Https, OnlyTls12AndNewerAreAccepted) {
  TestServer s(https_on());
  const std::string cert = s.app().ctx->ssl_cert_path;
  LegacyTlsServer legacy(cert, (s.dir() / "quellor_key.pem").string());
  struct Case {
    const char* label;
    long version;
    bool accepted;
  } cases[] = {
      {"TLS 1.0", tls_range(CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0), false},
      {"TLS 1.1", tls_range(CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1), false},
      {"TLS 1.2", tls_range(CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2), true},
      {"TLS 1.3", tls_range(CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpOptions o;
    o.ca_file = cert;
    o.ssl_version = c.version;
    o.ssl_ciphers = "DEFAULT:@SECLEVEL=0";  // the client itself would allow the old versions
    auto control =
        http_request("GET", "https://localhost:" + std::to_string(legacy.port()) + "/", "", o);
    ASSERT_EQ(control.status, 200) << "the client cannot speak this version: " << control.error;
    auto r =
        http_request("GET", "https://localhost:" + std::to_string(s.port()) + "/api/health", "", o);
    if (c.accepted) {
      EXPECT_EQ(r.status, 200) << r.error;
    } else {
      // Refused for the version itself, not for a cipher or signature the client offered.
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.error.find("alert protocol version"), std::string::npos) << r.error;
    }
  }
}

// A client stalled in the handshake waits on its own thread: others are served meanwhile, and
// the stalled one is still waiting afterwards (the limit here is far beyond the test).
TEST(Https, SilentClientDelaysNoOtherClient) {
  TestServer s(https_on(), [](ServerApp& app) { app.tls->set_handshake_timeout_sec(600); });
  int silent = connect_loopback(s.port());
  int garbage = connect_loopback(s.port());
  const std::string plain = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(garbage, plain.data(), plain.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(plain.size()));
  HttpOptions o = verified(s);
  o.timeout_sec = 20;  // only a failing run waits this long
  auto r = http_request("GET", s.url("/api/health"), "", o);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_FALSE(closed_by_server(silent, 0));
  // Plain HTTP on the HTTPS port ends quietly: no HTTP answer, no error record.
  std::string answer;
  char buf[4096];
  pollfd p{garbage, POLLIN, 0};
  for (ssize_t n = 1; n > 0 && ::poll(&p, 1, 10000) > 0;) {
    n = ::recv(garbage, buf, sizeof buf, 0);
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer.find("HTTP/1."), std::string::npos) << answer;
  ::close(garbage);
  auto errors = http_request("GET", s.url("/api/debug/errors"), "", verified(s));
  EXPECT_EQ(Json::parse(errors.body)["errors"].size(), 0u) << errors.body;
  ::close(silent);
}

TEST(Https, ClientSilentPastTheLimitIsDropped) {
  TestServer s(https_on(), [](ServerApp& app) { app.tls->set_handshake_timeout_sec(1.0); });
  int silent = connect_loopback(s.port());
  EXPECT_TRUE(closed_by_server(silent, 10000));
  ::close(silent);
  // A client that completes its handshake in time is served without any limit.
  auto r = http_request("GET", s.url("/api/health"), "", verified(s));
  EXPECT_EQ(r.status, 200) << r.error;
}

TEST(Https, CertificateDownloadAlsoOnThePlainIngestListener) {
  TestServer s([](ServerConfig& c) {
    c.https = true;
    c.http_ingest_port = free_port();
  });
  const std::string pem = read_file(s.app().ctx->ssl_cert_path);
  ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  const std::string ingest = "http://127.0.0.1:" + std::to_string(s.ingest_port());
  for (const auto& [url, opts] : {std::pair{ingest + "/api/ssl/cert", HttpOptions{}},
                                  std::pair{s.url("/api/ssl/cert"), verified(s)}}) {
    auto r = http_request("GET", url, "", opts);
    ASSERT_EQ(r.status, 200) << url << " " << r.error;
    EXPECT_EQ(r.body, pem);
    EXPECT_EQ(r.headers["content-type"], "application/x-pem-file");
    EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"quellor_cert.pem\"");
  }
  // The ingest listener reports the main listener's state.
  auto health = Json::parse(http_request("GET", ingest + "/api/health").body);
  EXPECT_EQ(health["https_enabled"], true);
  EXPECT_EQ(health["ssl_cert_sha256"], server::tls::get_cert_sha256(s.app().ctx->ssl_cert_path));

  // A certificate file that has gone away is no longer offered.
  std::filesystem::remove(s.app().ctx->ssl_cert_path);
  auto gone = http_request("GET", ingest + "/api/ssl/cert");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"ok":false,"error":"HTTPS is not enabled on this server."})");
}

TEST(Https, CertificateDownloadWithoutHttpsIsNotFound) {
  TestServer s([](ServerConfig& c) {
    c.http_ingest_port = free_port();
    c.ssl_cert = "/etc/hostname";  // a certificate without a key leaves HTTPS off
  });
  for (const std::string& url :
       {s.url("/api/ssl/cert"),
        "http://127.0.0.1:" + std::to_string(s.ingest_port()) + "/api/ssl/cert"}) {
    auto r = http_request("GET", url);
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_EQ(r.body, R"({"ok":false,"error":"HTTPS is not enabled on this server."})");
  }
}

}  // namespace
}  // namespace quellor::testing
