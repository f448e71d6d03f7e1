// BulkSlots: a fair counting semaphore that bounds how many CPU-heavy request parts run at the
// same time - bulk read streams (active-now, the exports) reading and serializing rows, and
// ingest bodies being decoded and normalized - so that together they never take every core
// away from the ingest writer, which holds the write lock.
//
// A stream holds a slot while it reads the database and builds its pieces, and gives the slot
// back while a piece goes out on the socket (Hold::release_during), so a slow client does not
// keep a slot it is not using.
//
// Lock order: a pooled database connection before a slot. A stream holds its connection while
// it queues for the slot again after each write, so a thread that holds a slot must never wait
// for a connection: the streams that hold every connection would wait for that slot in turn.
// The streaming routes therefore pin their connection (SignalDatabase::ConnPin) before taking a
// slot, and ingest decoding holds a slot but no connection.
#pragma once

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quellor::server {

class BulkSlots {
 public:
  class Hold;
  // Waiters of the first lane get a freed slot before those of the normal lane. Ingest decoding
  // waits in the first lane: it is short, and the writer idles while no batch is ready.
  enum class Lane { kNormal, kFirst };

  // `capacity` is raised to at least 1.
  explicit BulkSlots(int capacity);
  BulkSlots(const BulkSlots&) = delete;
  BulkSlots& operator=(const BulkSlots&) = delete;

  int capacity() const { return capacity_; }
  // Threads queued for a slot right now, and slots taken right now. Thread-safe; both are
  // snapshots that may be stale by the time the caller looks at them.
  int waiting() const;
  int in_use() const;

  // One slot per hardware thread but one (left to the ingest writer), at least 1.
  static int default_capacity();
  // The same rule for a given hardware thread count; 0 (unknown) counts as 1.
  static int capacity_for(unsigned hardware_threads);

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  // Takes a slot, waiting behind every thread that asked before. Thread-safe.
  void acquire(Lane lane);
  // Gives a slot back: straight to the longest waiter if there is one. Thread-safe.
  void release();

  const int capacity_;
  mutable std::mutex mutex_;
  int free_;                         // never above 0 while `queue_` is not empty
  std::deque<Waiter*> queue_;        // arrival order; each Waiter lives on its thread's stack
  std::deque<Waiter*> first_queue_;  // the same for the first lane
};

// Holds one slot from construction to destruction. Within a lane, slots are granted strictly in
// the order the requests arrived (a thread that gives its slot back and asks again queues
// behind the threads already waiting), so no stream starves its peers; the first lane goes
// before the normal one. Waiting has no time limit. One Hold is used by one
// thread; distinct Holds may be used from any threads.
class BulkSlots::Hold {
 public:
  // Waits for a slot and takes it.
  explicit Hold(BulkSlots& slots, Lane lane = Lane::kNormal) : slots_(slots), lane_(lane) {
    slots_.acquire(lane_);
  }
  ~Hold() {
    if (held_) slots_.release();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Gives the slot back, runs f (typically a blocking socket write), then queues for a slot
  // again and returns once it has it. When f throws, the exception passes on and the slot is
  // not taken again: the Hold then holds nothing and its destructor gives nothing back.
  template <class F>
  void release_during(F&& f) {
    assert(held_);
    slots_.release();
    held_ = false;
    std::forward<F>(f)();
    slots_.acquire(lane_);
    held_ = true;
  }

  bool held() const { return held_; }

 private:
  BulkSlots& slots_;
  const Lane lane_;
  bool held_ = true;
};

// A Hold on `slots`, or no hold at all when `slots` is null (no limit): what the streaming
// routes use, so that a context built without slots streams unthrottled.
class OptionalBulkHold {
 public:
  explicit OptionalBulkHold(BulkSlots* slots, BulkSlots::Lane lane = BulkSlots::Lane::kNormal) {
    if (slots) hold_.emplace(*slots, lane);
  }

  // Hold::release_during with a slot; just f() without one.
  template <class F>
  void release_during(F&& f) {
    if (hold_) {
      hold_->release_during(std::forward<F>(f));
    } else {
      std::forward<F>(f)();
    }
  }

 private:
  std::optional<BulkSlots::Hold> hold_;
};

}  // namespace quellor::server
