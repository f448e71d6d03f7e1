// SSEBroker: fans `update` events out to every open event stream, coalescing bursts to at most
// one event per minimum interval carrying the latest payload.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quellor::server {

// One stream's bounded queue of event texts.
class SubscriberQueue {
 public:
  static constexpr std::size_t kCapacity = 32;
  // Adds without waiting; false when the queue is full.
  bool offer(const std::string& text);
  // Waits up to `timeout_sec` for the next text; nullopt on time-out.
  std::optional<std::string> pop(double timeout_sec);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
};

class SSEBroker : public std::enable_shared_from_this<SSEBroker> {
 public:
  // `monotonic` defaults to the steady clock.
  static std::shared_ptr<SSEBroker> create(double min_interval_sec = 0.25,
                                           std::function<double()> monotonic = {});

  std::shared_ptr<SubscriberQueue> subscribe();
  void unsubscribe(const std::shared_ptr<SubscriberQueue>& queue);
  // Sends at once (immediate, or the minimum interval has passed since the last emission) or
  // defers to a one-shot timer that sends the latest deferred payload. Never blocks on clients;
  // does nothing without clients.
  void publish(const std::string& event_name, const Json& payload, bool immediate = false);
  // Cancels a pending event and drops every client.
  void shutdown();
  std::size_t client_count() const;

  // "event: <name>\ndata: <one-line JSON>\n\n".
  static std::string format_event(const std::string& event_name, const Json& payload);

 private:
  SSEBroker(double min_interval_sec, std::function<double()> monotonic);
  void emit(const std::string& event_name, const Json& payload);
  void flush_pending(std::uint64_t timer_id, const std::string& event_name);

  const double min_interval_;
  std::function<double()> monotonic_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SubscriberQueue>> clients_;
  double last_publish_ = 0.0;
  std::uint64_t timer_id_ = 0;       // id of the pending timer; 0 when none
  std::uint64_t next_timer_id_ = 1;
  std::optional<Json> pending_payload_;
};

}  // namespace quellor::server
