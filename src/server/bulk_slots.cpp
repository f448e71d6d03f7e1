#include "server/bulk_slots.hpp"

#include <algorithm>
#include <thread>

namespace quellor::server {

BulkSlots::BulkSlots(int capacity) : capacity_(std::max(1, capacity)), free_(capacity_) {}

int BulkSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(queue_.size() + first_queue_.size());
}

int BulkSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return capacity_ - free_;
}

int BulkSlots::capacity_for(unsigned hardware_threads) {
  const int threads = static_cast<int>(std::max(1u, hardware_threads));
  return std::max(1, threads - 1);
}

int BulkSlots::default_capacity() { return capacity_for(std::thread::hardware_concurrency()); }

void BulkSlots::acquire(Lane lane) {
  std::unique_lock lock(mutex_);
  if (free_ > 0) {
    assert(queue_.empty() && first_queue_.empty());
    --free_;
    return;
  }
  Waiter me;
  (lane == Lane::kFirst ? first_queue_ : queue_).push_back(&me);
  me.cv.wait(lock, [&] { return me.granted; });
}

void BulkSlots::release() {
  std::lock_guard lock(mutex_);
  if (queue_.empty() && first_queue_.empty()) {
    assert(free_ < capacity_);
    ++free_;
    return;
  }
  // The slot passes straight to the longest waiter of the first lane, else of the other one, so
  // nobody arriving later in the same lane can take it first. Notified under the lock: the
  // waiter's cv lives on its stack and goes away once it returns.
  auto& lane = first_queue_.empty() ? queue_ : first_queue_;
  Waiter* next = lane.front();
  lane.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

}  // namespace quellor::server
