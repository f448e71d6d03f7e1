// Bulk read slots: the capacity rule, the bound under many threads, arrival order, and giving
// the slot back around a write.
#include "server/bulk_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quellor::server {
namespace {

// Polls `done` until it holds or ten seconds pass; only used to order threads, never to time
// anything.
bool wait_until(const std::function<bool()>& done) {
  // The condition is tried once more after the last sleep. A false result means the wait gave up,
  // so callers check it instead of hanging.
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Records names in the order the threads reach a point.
class Arrivals {
 public:
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // adding.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST(BulkSlots, CapacityRule) {
  struct Case {
    unsigned hardware_threads;
    int capacity;
  };
  // One hardware thread is left free, but the capacity does not fall below 1: 8 threads give 7,
  // and both 1 and 0 give 1. hardware_concurrency() may return 0 when the number is unknown.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{8, 7}}) {
    EXPECT_EQ(BulkSlots::capacity_for(c.hardware_threads), c.capacity) << c.hardware_threads;
  }
  EXPECT_GE(BulkSlots::default_capacity(), 1);
  EXPECT_EQ(BulkSlots::default_capacity(),
            BulkSlots::capacity_for(std::thread::hardware_concurrency()));
  // The constructor raises zero and negative capacities to 1; without any slot, every holder would
  // wait for good.
  EXPECT_EQ(BulkSlots(0).capacity(), 1);
  EXPECT_EQ(BulkSlots(-4).capacity(), 1);
  EXPECT_EQ(BulkSlots(3).capacity(), 3);
}

TEST(BulkSlots, HoldersNeverExceedCapacity) {
  for (const int capacity : {1, 3}) {
    BulkSlots slots(capacity);
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    auto enter = [&] {
      const int now = ++holders;
      int seen = most.load();
      // Raises the recorded maximum to now. A failed exchange reloads seen, so the loop ends
      // either when the value is stored or when another thread has recorded one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Stretches the time spent inside, so that holders beyond the capacity would have a chance
      // to overlap and be counted.
      for (int k = 0; k < 20; ++k) std::this_thread::yield();
      --holders;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          BulkSlots::Hold hold(slots);
          enter();
          // The second enter() runs after the slot was given up and taken again, so the bound is
          // tested for that way in too.
          hold.release_during([] { std::this_thread::yield(); });
          enter();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), capacity);
    EXPECT_EQ(slots.in_use(), 0);
    EXPECT_EQ(slots.waiting(), 0);
  }
}

TEST(BulkSlots, FullSlotsMakeTheNextHolderWait) {
  BulkSlots slots(2);
  std::atomic<bool> got_in{false};
  // Declared outside the block because the thread can finish only after first and second are
  // destroyed at its end; joining inside would deadlock.
  std::thread late;
  {
    BulkSlots::Hold first(slots);
    BulkSlots::Hold second(slots);
    EXPECT_EQ(slots.in_use(), 2);
    late = std::thread([&] {
      BulkSlots::Hold third(slots);
      got_in = true;
    });
    // Waiting for the queue entry gives the next check its meaning: otherwise got_in could be
    // false merely because the thread had not started yet.
    EXPECT_TRUE(wait_until([&] { return slots.waiting() == 1; }));
    EXPECT_FALSE(got_in.load());
  }
  late.join();
  EXPECT_TRUE(got_in.load());
  EXPECT_EQ(slots.in_use(), 0);
}

TEST(BulkSlots, WaitersGetTheSlotInArrivalOrder) {
  BulkSlots slots(1);
  Arrivals order;
  std::vector<std::thread> threads;
  {
    BulkSlots::Hold blocker(slots);
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        BulkSlots::Hold hold(slots);
        // Recorded while the only slot is held, so the list shows the order in which the slot was
        // granted.
        order.add(std::to_string(i));
      });
      // Thread i is queued before thread i + 1 starts.
      EXPECT_TRUE(wait_until([&] { return slots.waiting() == i + 1; })) << i;
    }
    EXPECT_TRUE(order.names().empty());
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order.names(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

// The holder gives its slot to the first waiter for the duration of f, then queues behind
// every thread that was already waiting, even though it asks again at once.
TEST(BulkSlots, TheFirstLaneGoesBeforeTheNormalLaneAndKeepsItsOwnOrder) {
  BulkSlots slots(1);
  Arrivals order;
  std::vector<std::thread> threads;
  {
    BulkSlots::Hold blocker(slots);
    // The lanes arrive interleaved as n0, f0, n1, f1. The expected f0, f1, n0, n1 shows both rules
    // at once: f0 overtakes n0, yet neither lane is reordered within itself.
    const std::pair<const char*, BulkSlots::Lane> arrivals[] = {
        {"n0", BulkSlots::Lane::kNormal}, {"f0", BulkSlots::Lane::kFirst},
        {"n1", BulkSlots::Lane::kNormal}, {"f1", BulkSlots::Lane::kFirst}};
    int queued = 0;
    for (const auto& [name, lane] : arrivals) {
      // The name and lane are copied into the thread, because the loop variables move on while it
      // is still waiting.
      threads.emplace_back([&, name = std::string(name), lane = lane] {
        BulkSlots::Hold hold(slots, lane);
        order.add(name);
      });
      ++queued;
      EXPECT_TRUE(wait_until([&] { return slots.waiting() == queued; })) << name;
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order.names(), (std::vector<std::string>{"f0", "f1", "n0", "n1"}));
}

TEST(BulkSlots, ReleaseDuringLetsWaitersInAndQueuesBehindThem) {
  BulkSlots slots(1);
  Arrivals order;
  std::vector<std::thread> threads;
  {
    BulkSlots::Hold hold(slots);
    for (const std::string name : {"b", "c"}) {
      // 1 for "b" and 2 for "c", taken before the thread is added. Waiting for that count fixes b
      // ahead of c.
      const int queued = static_cast<int>(threads.size()) + 1;
      threads.emplace_back([&, name] {
        BulkSlots::Hold waiter(slots);
        order.add(name);
      });
      EXPECT_TRUE(wait_until([&] { return slots.waiting() == queued; })) << name;
    }
    hold.release_during([&] {
      EXPECT_FALSE(hold.held());
      // Returns only after b has run, which proves that the slot was really passed on. The holder
      // then asks again while c may still be queued, and has to come after it.
      EXPECT_TRUE(wait_until([&] { return !order.names().empty(); }))
          << "the slot was not handed on";
    });
    EXPECT_TRUE(hold.held());
    order.add("a");
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order.names(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(slots.in_use(), 0);
}

TEST(BulkSlots, ThrowDuringReleaseLeavesNothingHeld) {
  BulkSlots slots(1);
  {
    BulkSlots::Hold hold(slots);
    EXPECT_THROW(hold.release_during([] { throw std::runtime_error("client gone"); }),
                 std::runtime_error);
    // After an exception the slot is not taken back. If it were, the next Hold would block forever
    // on the single slot.
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(slots.in_use(), 0);
    BulkSlots::Hold other(slots);  // the slot is free for someone else
    EXPECT_EQ(slots.in_use(), 1);
  }
  // The thrown-out hold gave nothing back a second time.
  EXPECT_EQ(slots.in_use(), 0);
}

TEST(BulkSlots, OptionalHoldWithAndWithoutSlots) {
  int runs = 0;
  // A null pointer means no limit: there is nothing to wait for or give back, and release_during
  // just runs the function.
  OptionalBulkHold unlimited(nullptr);
  unlimited.release_during([&] { ++runs; });
  EXPECT_EQ(runs, 1);

  BulkSlots slots(1);
  {
    OptionalBulkHold hold(&slots);
    EXPECT_EQ(slots.in_use(), 1);
    hold.release_during([&] {
      ++runs;
      // The slot is free while the function runs and held again afterwards, the same as with a
      // plain Hold.
      EXPECT_EQ(slots.in_use(), 0);
    });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(slots.in_use(), 1);
  }
  EXPECT_EQ(slots.in_use(), 0);
}

}  // namespace
}  // namespace quellor::server
