/*
 * Accepts webhook calls on a single background thread, records them and answers with scripted
 * statuses. The test's thread steers it through script(), hold() and release() and observes it
 * through wait_for() and received(). The mutex guards the state both sides share, and the one
 * condition variable wakes tests waiting for requests as well as an answer being held. Connections
 * are handled one after another, so while one answer is held, later requests are not yet recorded.
 */
#include "webhook_receiver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "loopback_listener.hpp"

namespace quellor::testing {

WebhookReceiver::WebhookReceiver() {
  // The listening socket must exist before the thread starts, since serve() polls it at once.
  listen_fd_ = listen_loopback(0, port_);
  thread_ = std::thread([this] { serve(); });
}

// The notification frees an answer that is being held, and serve() sees the flag on its next
// round. The socket is closed after the join because the thread uses it until then.
WebhookReceiver::~WebhookReceiver() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  ::close(listen_fd_);
}

std::string WebhookReceiver::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/hook?token=t0k3n";
}

void WebhookReceiver::script(std::vector<int> statuses) {
  std::lock_guard lk(mu_);
  // Replaces statuses left from an earlier script instead of adding to them.
  statuses_.assign(statuses.begin(), statuses.end());
}

void WebhookReceiver::hold(std::chrono::milliseconds hold) {
  std::lock_guard lk(mu_);
  hold_ = hold;
}

void WebhookReceiver::release() {
  {
    std::lock_guard lk(mu_);
    // Clearing the duration makes the waiting answer's condition true and also lets later requests
    // pass unheld.
    hold_ = std::chrono::milliseconds(0);
  }
  cv_.notify_all();
}

bool WebhookReceiver::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Records are never removed, so `n` counts from the construction of the receiver and not from
  // the previous call.
  return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
}

// Returns a copy made under the lock, so the test can inspect it while the thread goes on
// recording.
std::vector<ReceivedHook> WebhookReceiver::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

void WebhookReceiver::serve() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to the stop flag even when no one connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd >= 0) answer(fd);
  }
}

// One request per connection: reads the head and the Content-Length body, records them, waits
// while held, answers and closes.
void WebhookReceiver::answer(int fd) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A sender that is silent for 5 s is dropped: the connection closes with no record and no
    // answer.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
    }
    // `want` is 0 until the headers have been parsed, so the first pass starts as soon as the head
    // is complete. With `head_end` 100 and a length of 20, parsing at 104 bytes sets `want` to 20,
    // and the request is taken once 124 bytes are there, with the headers parsed anew.
    if (data.size() >= head_end + 4 + want) {
      ReceivedHook hook;
      // Skips the request line, which isn't kept.
      std::size_t line_start = data.find("\r\n") + 2;
      while (line_start < head_end) {
        std::size_t line_end = data.find("\r\n", line_start);
        std::string line = data.substr(line_start, line_end - line_start);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          // Header names are case-insensitive in HTTP; one spelling lets the lookup below, and
          // those in tests, find them.
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          // Removes the spaces after the colon; a value of nothing but spaces becomes empty.
          value.erase(0, value.find_first_not_of(' '));
          hook.headers[name] = value;
        }
        line_start = line_end + 2;
      }
      want = hook.headers.count("content-length") ? std::stoul(hook.headers["content-length"]) : 0;
      if (data.size() < head_end + 4 + want) continue;
      hook.body = data.substr(head_end + 4, want);
      // Taken when the body is complete and before any hold, so it tells when the request arrived
      // and not when it was answered.
      hook.at = std::chrono::steady_clock::now();
      int status = 200;
      {
        // Recording the request and taking its status happen under one lock, and the wait below
        // gives the lock up, so the test can call received() or release() during a hold.
        std::unique_lock lk(mu_);
        received_.push_back(hook);
        if (!statuses_.empty()) {
          status = statuses_.front();
          statuses_.pop_front();
        }
        cv_.notify_all();
        // With no hold set the condition is true at once and nothing is waited for. The duration
        // is read when the wait begins, so a later hold() doesn't lengthen it.
        cv_.wait_for(lk, hold_, [&] { return stopping_ || hold_.count() == 0; });
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status) +
                          " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(fd, reply.data(), reply.size());
      break;
    }
  }
  ::close(fd);
}

}  // namespace quellor::testing
