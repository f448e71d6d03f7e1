// Delivery of alerts to webhook URLs, off the request threads.
//
// Each URL has its own delivery thread and bounded queue, so a slow or dead receiver delays
// only its own alerts. publish() never waits on the network: it serializes the alert once,
// queues it for every URL and returns; when a queue is full its oldest alert is dropped and
// counted in the metrics registry. A delivery is one POST of the JSON body, repeated after
// any answer outside 2xx (or a transport failure) with growing pauses, up to a bounded number
// of attempts within a bounded time; an alert given up after that is logged, not counted as
// dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/alerts/alert.hpp"

namespace quellor::server::metrics {
class Registry;
}

namespace quellor::server::alerts {

struct WebhookOptions {
  std::vector<std::string> urls;  // http:// or https:// (see is_webhook_url)
  std::string secret;             // empty: bodies go unsigned
  std::size_t queue_size = 1000;  // alerts waiting per URL; at least 1
  double request_timeout_sec = 10.0;
  double connect_timeout_sec = 5.0;
  int max_attempts = 8;
  double first_retry_sec = 0.25;   // then doubled before every further attempt
  double retry_window_sec = 60.0;  // no attempt starts or runs past this, counted from the first
  std::string server_name;         // empty: local_server_name()
};

class WebhookDispatcher {
 public:
  // Starts one delivery thread per URL. `registry` may be null (drops are then not counted).
  WebhookDispatcher(WebhookOptions options, std::shared_ptr<metrics::Registry> registry);
  ~WebhookDispatcher();
  WebhookDispatcher(const WebhookDispatcher&) = delete;
  WebhookDispatcher& operator=(const WebhookDispatcher&) = delete;

  // Queues `alert` for every URL. Thread-safe; never blocks on delivery.
  void publish(const Alert& alert);

  // Ends the delivery threads; a request in flight is abandoned and queued alerts are not sent.
  // Idempotent; publish() afterwards does nothing.
  void stop();

  struct Stats {
    std::uint64_t delivered = 0;  // alerts a URL answered with 2xx
    std::uint64_t gave_up = 0;    // alerts a URL never accepted within the attempts
    std::uint64_t dropped = 0;    // alerts pushed out of a full queue
  };
  Stats stats() const;

  const WebhookOptions& options() const { return options_; }

 private:
  struct Item;
  struct Destination;
  void run(Destination& d);
  void deliver(Destination& d, void* curl, const Item& item);

  WebhookOptions options_;
  std::shared_ptr<metrics::Registry> registry_;
  std::vector<std::unique_ptr<Destination>> destinations_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> gave_up_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace quellor::server::alerts
