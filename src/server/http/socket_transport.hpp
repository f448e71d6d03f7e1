// Plain TCP transport over a connected socket descriptor, with the read and write time limits
// of Transport (the socket is used without blocking calls, waiting in poll).
#pragma once

#include <string>

#include "server/http/transport.hpp"

namespace quellor::server::http {

class SocketTransport : public Transport {
 public:
  // Takes ownership of `fd`.
  explicit SocketTransport(int fd);
  ~SocketTransport() override;
  std::size_t read_some(char* buf, std::size_t n) override;
  void write_all(std::string_view data) override;
  void close() override;
  std::string peer_ip() const override { return peer_ip_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string peer_ip_;
};

// The numeric address of the peer of `fd` (without port), or "" when unknown.
std::string peer_address(int fd);

}  // namespace quellor::server::http
