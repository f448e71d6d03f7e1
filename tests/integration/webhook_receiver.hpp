// A webhook receiver for tests: a plain HTTP/1.1 server on 127.0.0.1 that records every POST
// (head and raw body) and answers each with the next scripted status, optionally holding the
// answer until the test releases it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quellor::testing {

struct ReceivedHook {
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::chrono::steady_clock::time_point at;
};

class WebhookReceiver {
 public:
  WebhookReceiver();
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  std::string url() const;
  // Statuses for the next requests, in order; once used up every request gets 200.
  void script(std::vector<int> statuses);
  // While held, a request is recorded at once but answered only on release() (or after `hold`).
  void hold(std::chrono::milliseconds hold);
  void release();

  // Waits until at least `n` requests were recorded (false after `timeout`).
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<ReceivedHook> received() const;

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> statuses_;
  std::chrono::milliseconds hold_{0};
  std::vector<ReceivedHook> received_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quellor::testing
