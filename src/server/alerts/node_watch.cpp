/*
 * Compares each node's health with the state remembered from the check before and hands changes to
 * the sink as alerts. One thread alternates between check_now and a timed wait that poke and stop
 * can cut short. check_mu_ covers the remembered states and is held while the sink runs, so the
 * sink must not call check_now; mu_ covers only the wake-up flags, so poke does not wait for a
 * check.
 */
#include "server/alerts/node_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/clock.hpp"
#include "ingest/node_health.hpp"
#include "storage/signal_database.hpp"

namespace quellor::server::alerts {

NodeWatch::NodeWatch(std::shared_ptr<storage::SignalDatabase> db, double interval_sec, Sink sink)
    : db_(std::move(db)), interval_sec_(std::max(0.05, interval_sec)), sink_(std::move(sink)) {
  thread_ = std::thread([this] { run(); });
}

NodeWatch::~NodeWatch() { stop(); }

double NodeWatch::interval_for(double node_timeout_sec) {
  // The negated test also sends NaN to 5 s. Otherwise 12 s gives 3 s, 1 s gives the floor of 0.5 s
  // and 60 s the cap of 5 s.
  if (!(node_timeout_sec > 0)) return 5.0;
  return std::clamp(node_timeout_sec / 4.0, 0.5, 5.0);
}

void NodeWatch::poke() {
  if (!any_reported_offline_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lk(mu_);
    poked_ = true;
  }
  cv_.notify_one();
}

void NodeWatch::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NodeWatch::run() {
  bool db_failing = false;
  for (;;) {
    try {
      check_now(now_epoch());
      db_failing = false;
    } catch (const std::exception& e) {
      // Only the first of a run of failures is logged; a check that succeeds arms the message
      // again.
      if (!db_failing) console_error(fmt::format("Node alert check skipped: {}", e.what()));
      db_failing = true;
    }
    std::unique_lock lk(mu_);
    // A poke that came during the check has left poked_ set, so this wait ends at once and another
    // check follows.
    cv_.wait_for(lk, std::chrono::duration<double>(interval_sec_),
                 [&] { return stopping_ || poked_; });
    if (stopping_) return;
    poked_ = false;
  }
}

void NodeWatch::check_now(double now_ep) {
  const double timeout = db_->node_timeout_sec();
  const ingest::NodeHealthMap health = ingest::get_node_health_map(*db_, now_ep);
  std::lock_guard lk(check_mu_);
  bool any_reported = false;
  for (const auto& [id, rec] : health) {
    auto it = seen_.find(id);
    if (it == seen_.end()) {
      // reported_offline starts false, so a node first seen offline comes online without an ONLINE
      // alert.
      seen_.emplace(id, Seen{rec.online, false});
      continue;
    }
    Seen& s = it->second;
    const double heartbeat = rec.last_heartbeat_epoch;
    if (s.online && !rec.online) {
      // Offline from the moment the heartbeat got too old, when that is what happened.
      double at = now_ep;
      // With a timeout of 30, a heartbeat at 1000 and a check at 1033, the event time is 1030. The
      // minimum keeps it from lying in the future.
      if (timeout > 0 && heartbeat > 0) at = std::min(now_ep, heartbeat + timeout);
      sink_(Alert{std::string(kAlertOffline), id, at, std::nullopt, {}, {}, heartbeat});
      s.reported_offline = true;
    } else if (!s.online && rec.online && s.reported_offline) {
      const double at = heartbeat > 0 ? std::min(now_ep, heartbeat) : now_ep;
      sink_(Alert{std::string(kAlertOnline), id, at, std::nullopt, {}, {}, heartbeat});
      s.reported_offline = false;
    }
    s.online = rec.online;
    any_reported = any_reported || s.reported_offline;
  }
  // Nodes no longer stored (a cleaned database) are forgotten.
  for (auto it = seen_.begin(); it != seen_.end();) {
    // A node that is stored again later counts as first seen and gives no alert for that.
    it = health.count(it->first) ? std::next(it) : seen_.erase(it);
  }
  any_reported_offline_ = any_reported;
}

}  // namespace quellor::server::alerts
