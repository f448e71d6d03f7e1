// The periodic check that turns node health changes into OFFLINE and ONLINE alerts.
//
// Every interval it reads the node health map and compares each node with what it saw the time
// before: a node that was online and is now offline gives one OFFLINE alert; a node that was
// reported OFFLINE and is online again gives one ONLINE alert. Nodes are first only observed:
// nodes already offline when the server starts, and new nodes, give no alert until they
// change. An unreadable database skips the check.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/alerts/alert.hpp"

namespace quellor::storage {
class SignalDatabase;
}

namespace quellor::server::alerts {

class NodeWatch {
 public:
  using Sink = std::function<void(const Alert&)>;

  // Starts the checking thread; the first check runs at once.
  NodeWatch(std::shared_ptr<storage::SignalDatabase> db, double interval_sec, Sink sink);
  ~NodeWatch();
  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;

  // The check interval for a node timeout: a quarter of it, within 0.5-5 s (5 s without one).
  static double interval_for(double node_timeout_sec);

  // A node was heard from: when some node is reported OFFLINE, check now rather than at the
  // end of the interval, so its ONLINE alert is prompt. Cheap otherwise.
  void poke();

  // Ends the thread. Idempotent.
  void stop();

  // Runs one check now on the caller's thread at time `now_ep` (tests).
  void check_now(double now_ep);

 private:
  struct Seen {
    bool online = false;
    bool reported_offline = false;
  };
  void run();

  std::shared_ptr<storage::SignalDatabase> db_;
  double interval_sec_;
  Sink sink_;
  std::mutex check_mu_;  // one check at a time; guards seen_
  std::map<std::string, Seen, std::less<>> seen_;
  std::atomic<bool> any_reported_offline_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool poked_ = false;
  std::thread thread_;
};

}  // namespace quellor::server::alerts
