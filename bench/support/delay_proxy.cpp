/*
 * Relays TCP connections between loopback clients and a loopback upstream port, delivering what it
 * reads in either direction after a fixed delay and counting how often the talk turns from server
 * to client. An acceptor thread opens an upstream socket for each client and ties the pair into a
 * link with two pumps, each running a reader and a writer thread around a queue. When one
 * direction ends, its writer shuts down both sockets, which ends the opposite pump too. Finished
 * links stay in the list until the proxy is destroyed.
 */
#include "support/delay_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

namespace quellor::bench {

namespace {

using Clock = std::chrono::steady_clock;

void set_no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL makes a closed peer show up as
// a false return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Bytes read from one side, due for delivery to the other at `due`; empty bytes mean the
// reading side has closed.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// One direction of a link: a reader that queues what arrives and a writer that delivers it
// when due.
class Pump {
 public:
  Pump(int from, int to, std::chrono::milliseconds delay, std::function<void()> on_read)
      : from_(from), to_(to), delay_(delay), on_read_(std::move(on_read)) {
    reader_ = std::thread([this] { read_loop(); });
    writer_ = std::thread([this] { write_loop(); });
  }
  // Only waits, so the sockets must already be shut down or a reader blocked in recv would hold it
  // up.
  ~Pump() {
    reader_.join();
    writer_.join();
  }

 private:
  void push(std::string bytes) {
    std::lock_guard lock(mutex_);
    // The due time counts from the read, so delays overlap: with 10 ms, chunks read at 0 and 1 ms
    // fall due at 10 and 11 ms.
    queue_.push_back({Clock::now() + delay_, std::move(bytes)});
    cv_.notify_one();
  }
  void read_loop() {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(from_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Runs before the bytes are queued, so the turn is recorded before the other side can answer
      // them.
      on_read_();
      push(std::string(buf, static_cast<std::size_t>(n)));
    }
    // The end marker queues behind pending data, which is therefore written first.
    push({});
  }
  void write_loop() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      // Sleeps without the lock so that the reader can keep queueing.
      std::this_thread::sleep_until(chunk.due);
      if (chunk.bytes.empty() || !write_all(to_, chunk.bytes.data(), chunk.bytes.size())) {
        // The other side goes away too: both reads end.
        ::shutdown(to_, SHUT_RDWR);
        ::shutdown(from_, SHUT_RDWR);
        return;
      }
    }
  }

  int from_, to_;
  std::chrono::milliseconds delay_;
  std::function<void()> on_read_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  std::thread reader_, writer_;
};

}  // namespace

struct DelayProxy::Link {
  int client = -1, server = -1;
  std::atomic<bool> client_turn{false};  // the client spoke last
  std::unique_ptr<Pump> up, down;
  // Shutdown wakes the blocked threads, the resets join them, and only then are the descriptors
  // closed, so no thread can touch a reused number.
  ~Link() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    up.reset();
    down.reset();
    ::close(client);
    ::close(server);
  }
};

DelayProxy::DelayProxy(int upstream_port, std::chrono::milliseconds delay)
    : upstream_port_(upstream_port), delay_(delay) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error(std::string("delay proxy: cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayProxy::~DelayProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the links are cleared, so none can be added afterwards.
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(links_mutex_);
  links_.clear();
}

void DelayProxy::accept_loop() {
  while (!stopping_) {
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in up = loopback(upstream_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    set_no_delay(client);
    set_no_delay(server);
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = server;
    Link* l = link.get();
    link->up = std::make_unique<Pump>(client, server, delay_, [this, l] {
      // Counts only the first read of a client turn: reads from client, client, server, client add
      // two.
      if (!l->client_turn.exchange(true)) ++round_trips_;
    });
    link->down = std::make_unique<Pump>(server, client, delay_, [l] { l->client_turn = false; });
    std::lock_guard lock(links_mutex_);
    links_.push_back(std::move(link));
  }
}

}  // namespace quellor::bench
