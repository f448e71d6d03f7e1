// An in-memory Transport for the HTTP layer's unit tests: serves scripted bytes (optionally one
// byte per read), records everything written, and counts how many bytes the reader took.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "server/http/transport.hpp"

namespace quellor::testing {

class FakeTransport : public server::http::Transport {
 public:
  explicit FakeTransport(std::string input, std::size_t max_per_read = 0)
      : input_(std::move(input)), max_per_read_(max_per_read) {}

  std::size_t read_some(char* buf, std::size_t n) override {
    ++reads_;
    std::size_t take = std::min(n, input_.size() - pos_);
    if (max_per_read_ > 0) take = std::min(take, max_per_read_);
    std::memcpy(buf, input_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  void write_all(std::string_view data) override {
    // What the peer has been sent by the time of each read tells whether "100 Continue" came
    // before the body was read.
    written_.append(data);
    if (bytes_read_at_first_write_ == std::string::npos) bytes_read_at_first_write_ = pos_;
  }
  void close() override { closed_ = true; }
  std::string peer_ip() const override { return "127.0.0.1"; }

  // Bytes handed out by read_some so far.
  std::size_t bytes_read() const { return pos_; }
  // Input bytes never handed out.
  std::string unread() const { return input_.substr(pos_); }
  const std::string& written() const { return written_; }
  std::size_t bytes_read_at_first_write() const { return bytes_read_at_first_write_; }
  int reads() const { return reads_; }
  bool closed() const { return closed_; }

 private:
  std::string input_;
  std::size_t max_per_read_;
  std::size_t pos_ = 0;
  int reads_ = 0;
  std::string written_;
  std::size_t bytes_read_at_first_write_ = std::string::npos;
  bool closed_ = false;
};

}  // namespace quellor::testing
