/*
 * Fans each event text out to bounded per-stream queues and thins out bursts with one delayed
 * flush. publish either calls emit at once or parks the payload and starts a detached thread that
 * comes back through flush_pending. The broker's mutex guards the client list, the pending
 * payload, the timer ids and the last emission time; emit takes it itself, so its callers must
 * have released it. Each queue has its own mutex, which emit takes while holding the broker's.
 */
#include "server/sse_broker.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quellor::server {

bool SubscriberQueue::offer(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (texts_.size() >= kCapacity) return false;
    texts_.push_back(text);
  }
  // Notified after the lock is released, so the woken reader does not run straight into a held
  // mutex.
  cv_.notify_one();
  return true;
}

std::optional<std::string> SubscriberQueue::pop(double timeout_sec) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups as well as a text that was queued before the wait
  // began.
  if (!cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                    [this] { return !texts_.empty(); })) {
    return std::nullopt;
  }
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

std::size_t SubscriberQueue::size() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

std::shared_ptr<SSEBroker> SSEBroker::create(double min_interval_sec,
                                             std::function<double()> monotonic) {
  // make_shared cannot reach the private constructor. Ownership by a shared_ptr is required,
  // because publish calls shared_from_this.
  return std::shared_ptr<SSEBroker>(new SSEBroker(min_interval_sec, std::move(monotonic)));
}

SSEBroker::SSEBroker(double min_interval_sec, std::function<double()> monotonic)
    : min_interval_(min_interval_sec), monotonic_(std::move(monotonic)) {
  if (!monotonic_) {
    monotonic_ = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

std::string SSEBroker::format_event(const std::string& event_name, const Json& payload) {
  return "event: " + event_name + "\ndata: " + dump_json_spaced(payload) + "\n\n";
}

std::shared_ptr<SubscriberQueue> SSEBroker::subscribe() {
  auto q = std::make_shared<SubscriberQueue>();
  std::lock_guard lock(mutex_);
  clients_.push_back(q);
  return q;
}

void SSEBroker::unsubscribe(const std::shared_ptr<SubscriberQueue>& queue) {
  std::lock_guard lock(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), queue), clients_.end());
}

std::size_t SSEBroker::client_count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void SSEBroker::publish(const std::string& event_name, const Json& payload, bool immediate) {
  double now = monotonic_();
  std::uint64_t start_timer = 0;
  double delay = 0;
  bool deferred = false;
  {
    std::lock_guard lock(mutex_);
    if (clients_.empty()) return;
    double elapsed = now - last_publish_;
    if (!immediate && elapsed < min_interval_) {
      deferred = true;
      // Overwritten by each deferred call, so a burst keeps only its last payload while the first
      // call's timer runs on.
      pending_payload_ = payload;
      if (timer_id_ == 0) {
        // A fresh id per timer lets flush_pending tell a cancelled thread from the current one,
        // even when a new timer has started since.
        timer_id_ = next_timer_id_++;
        start_timer = timer_id_;
        // With a minimum of 0.25 s and 0.10 s elapsed the wait is 0.15 s; at 0.24 s elapsed the
        // floor raises 0.01 s to 0.02 s.
        delay = std::max(0.02, min_interval_ - elapsed);
      }
    } else {
      timer_id_ = 0;  // cancels a pending timer: it will find its id gone
      pending_payload_.reset();
    }
  }
  if (start_timer != 0) {
    // The thread holds a shared_ptr, so the broker outlives the sleep even if its owner lets go of
    // it.
    auto self = shared_from_this();
    std::thread([self, start_timer, delay, event_name] {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      self->flush_pending(start_timer, event_name);
    }).detach();
    return;
  }
  if (deferred) return;
  emit(event_name, payload);
}

void SSEBroker::flush_pending(std::uint64_t timer_id, const std::string& event_name) {
  std::optional<Json> payload;
  {
    std::lock_guard lock(mutex_);
    if (timer_id_ != timer_id) return;  // cancelled, or the broker shut down
    payload = std::move(pending_payload_);
    pending_payload_.reset();
    timer_id_ = 0;
  }
  if (payload) emit(event_name, *payload);
}

void SSEBroker::emit(const std::string& event_name, const Json& payload) {
  const std::string text = format_event(event_name, payload);
  std::lock_guard lock(mutex_);
  last_publish_ = monotonic_();
  std::vector<std::shared_ptr<SubscriberQueue>> alive;
  alive.reserve(clients_.size());
  for (auto& q : clients_) {
    if (q->offer(text)) alive.push_back(q);  // a full queue marks its client dead
  }
  clients_.swap(alive);
}

void SSEBroker::shutdown() {
  std::lock_guard lock(mutex_);
  timer_id_ = 0;
  pending_payload_.reset();
  clients_.clear();
}

}  // namespace quellor::server
