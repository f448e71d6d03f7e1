/*
 * Runs named maintenance calls as logged tasks and triggers some of them from a background thread.
 * Manual and scheduled work take the same path through run_task: look up the call, log a running
 * record, execute on the calling thread, then close the record. mutex_ guards the calls, the ids
 * and the log with its records; sched_mutex_ guards the thread handle and the stop signal. Calls
 * and the publisher run with neither lock held by this class, so they may use the manager
 * themselves. Scheduling compares monotonic seconds with the tick stored for each step.
 */
#include "maintenance/task_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/lenient.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"

namespace quellor::maintenance {

Json ServerTaskRecord::to_json() const {
  return Json{{"task_id", task_id},       {"task_type", task_type},   {"label", label},
              {"status", status},         {"created_at", created_at}, {"finished_at", finished_at},
              {"elapsed_ms", elapsed_ms}, {"summary", summary}};
}

namespace {
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The text a label parameter stands for: strings as they are, other values as JSON text.
std::string label_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : dump_json(v);
}
}  // namespace

ServerTaskManager::ServerTaskManager(std::shared_ptr<MemoryGovernor> governor,
                                     std::shared_ptr<ReliefTarget> relief_target,
                                     Publisher publish,
                                     double auto_snapshot_sec, double auto_optimize_sec,
                                     TaskDataSources data, std::function<double()> monotonic)
    : governor_(std::move(governor)),
      relief_target_(std::move(relief_target)),
      publish_(std::move(publish)),
      data_(std::move(data)),
      monotonic_(monotonic ? std::move(monotonic) : std::function<double()>(steady_seconds)),
      auto_snapshot_sec_(std::max(0.0, auto_snapshot_sec)),
      auto_optimize_sec_(std::max(0.0, auto_optimize_sec)) {
  // Ticks start at the current time, so the first snapshot, optimization and RAM check wait a full
  // interval. The report tick stays 0, which makes that check due as soon as the clock reads 60 or
  // more.
  double now = monotonic_();
  last_snapshot_tick_ = now;
  last_optimize_tick_ = now;
  last_ram_tick_ = now;
  ram_check_sec_ = std::max(5.0, ram_check_sec_);
}

ServerTaskManager::~ServerTaskManager() { stop_scheduler(); }

// Registering a type again replaces its call. The key is stored as given, while run_task looks up
// the trimmed upper-case form, so a lower-case key would not be found.
void ServerTaskManager::register_task(const std::string& type, TaskCall call) {
  std::lock_guard lock(mutex_);
  calls_[type] = std::move(call);
}

bool ServerTaskManager::has_task(const std::string& type) const {
  std::lock_guard lock(mutex_);
  return calls_.count(type) > 0;
}

std::pair<ServerTaskRecord, Json> ServerTaskManager::run_task(const std::string& task_type,
                                                              const Json& params_in) {
  const Json params = params_in.is_object() ? params_in : Json::object();
  // " ram_relief " and "RAM_RELIEF" name the same task.
  const std::string type = to_upper(trim(task_type));
  std::string label = type;
  // A null or empty label leaves the type as label; a number such as 7 becomes "7".
  if (params.contains("label") && !params["label"].is_null()) {
    std::string l = label_text(params["label"]);
    if (!l.empty()) label = l;
  }
  // Shared ownership keeps the record valid for finish even if newer tasks push it out of the log
  // while this one runs.
  auto record = std::make_shared<ServerTaskRecord>();
  TaskCall call;
  {
    // Id and log entry are made under one lock, so the log stays in id order. The call is copied
    // so that it can run unlocked while others list, register or start tasks.
    std::lock_guard lock(mutex_);
    record->task_id = next_id_++;
    record->task_type = type;
    record->label = label;
    record->status = "RUNNING";
    record->created_at = utc_now_iso();
    log_.push_back(record);
    while (log_.size() > TASK_LOG_CAPACITY) log_.pop_front();
    auto it = calls_.find(type);
    if (it != calls_.end()) call = it->second;
  }
  auto started = std::chrono::steady_clock::now();
  // Closes the record in one locked step, so a listing does not see a final status without its
  // time and summary. It takes mutex_ itself and must be called without it.
  auto finish = [&](const std::string& status, const std::string& summary) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                    .count();
    std::lock_guard lock(mutex_);
    record->status = status;
    record->elapsed_ms = round_to(ms, 2);
    record->finished_at = utc_now_iso();
    record->summary = summary;
  };
  try {
    // Thrown inside the try block, so an unknown type is logged as ERROR like a call that fails.
    if (!call) throw ClientBadRequestError("Unknown task type: " + type);
    TaskOutcome outcome = call(params);
    {
      // The summary is stored before the event goes out, so whoever reads the log on that event
      // finds it, though the status is still RUNNING.
      std::lock_guard lock(mutex_);
      record->summary = outcome.summary;
    }
    // Publishing is part of the task: its time counts in elapsed_ms, and an exception from it ends
    // the task as ERROR.
    if (outcome.event && publish_) publish_(*outcome.event);
    finish("DONE", outcome.summary);
    std::lock_guard lock(mutex_);
    return {*record, outcome.result};
  } catch (const std::exception& e) {
    finish("ERROR", e.what());
    throw;
  }
}

// Takes its id from the same sequence as tasks that ran, so refusals appear in order in the log.
ServerTaskRecord ServerTaskManager::record_refused(const std::string& task_type,
                                                  const std::string& summary) {
  auto record = std::make_shared<ServerTaskRecord>();
  const std::string type = to_upper(trim(task_type));
  std::lock_guard lock(mutex_);
  record->task_id = next_id_++;
  record->task_type = type;
  record->label = type;
  record->status = "ERROR";
  record->created_at = utc_now_iso();
  record->finished_at = record->created_at;
  record->summary = summary;
  log_.push_back(record);
  while (log_.size() > TASK_LOG_CAPACITY) log_.pop_front();
  return *record;
}

std::vector<ServerTaskRecord> ServerTaskManager::list_tasks() const {
  std::lock_guard lock(mutex_);
  std::vector<ServerTaskRecord> out;
  out.reserve(log_.size());
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) out.push_back(**it);
  return out;
}

void ServerTaskManager::start_scheduler() {
  std::lock_guard lock(sched_mutex_);
  if (thread_) return;
  // A previous stop leaves the flag set; without this reset a restarted loop would end at its
  // first wait.
  stop_ = false;
  double now = monotonic_();
  last_snapshot_tick_ = now;
  last_optimize_tick_ = now;
  last_ram_tick_ = now;
  thread_ = std::make_unique<std::thread>([this] { scheduler_loop(); });
}

void ServerTaskManager::stop_scheduler() {
  std::unique_ptr<std::thread> t;
  {
    std::lock_guard lock(sched_mutex_);
    if (!thread_) return;
    stop_ = true;
    // Taking the handle out under the lock lets only one caller wait for the thread; a second stop
    // finds none and returns.
    t = std::move(thread_);
  }
  sched_cv_.notify_all();
  // Wait at most 2 s; a task still running on the thread is left to finish on its own.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  {
    std::unique_lock lock(sched_mutex_);
    // The predicate also covers a loop that finished before this wait began, whose notification
    // would otherwise be missed.
    sched_cv_.wait_until(lock, deadline, [this] { return loop_done_; });
  }
  if (loop_done_) {
    t->join();
  } else {
    t->detach();
  }
}

bool ServerTaskManager::scheduler_running() const {
  std::lock_guard lock(sched_mutex_);
  return thread_ != nullptr;
}

void ServerTaskManager::scheduler_loop() {
  {
    std::lock_guard lock(sched_mutex_);
    loop_done_ = false;
  }
  for (;;) {
    {
      std::unique_lock lock(sched_mutex_);
      // Returns true as soon as a stop is signalled and false after 500 ms without one. The lock
      // is released before the pass, so a long task does not keep stop_scheduler from setting its
      // signal.
      if (sched_cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; })) {
        break;
      }
    }
    scheduler_pass(monotonic_());
  }
  {
    std::lock_guard lock(sched_mutex_);
    loop_done_ = true;
  }
  sched_cv_.notify_all();
}

// The steps run one after another on the calling thread, and each has its own try block, so a
// failure in one does not skip the rest. Ticks move before the work: a failing step waits for its
// next interval instead of repeating every half second. With an interval of 600 and a tick of
// 1000, a pass at 1599.5 does nothing and one at 1600 is due.
void ServerTaskManager::scheduler_pass(double now) {
  auto warn = [](const char* step, const std::exception& e) {
    console_line(fmt::format("{} warning: {}", step, e.what()));
  };
  // 1. RAM watchdog.
  try {
    if (now - last_ram_tick_ >= ram_check_sec_) {
      last_ram_tick_ = now;
      Pressure p = governor_->get_pressure();
      if (p.state != "NORMAL") {
        // Without force, relief measures again and does nothing if the pressure has gone by then.
        run_task("RAM_RELIEF",
                 Json{{"label", "Auto RAM Relief (" + p.state + ")"}, {"force", false}});
      }
    }
  } catch (const std::exception& e) {
    warn("RAM_WATCHDOG", e);
  }
  // 2. Automatic snapshot, only when data changed.
  try {
    if (auto_snapshot_sec_ > 0 && now - last_snapshot_tick_ >= auto_snapshot_sec_) {
      last_snapshot_tick_ = now;
      // The sources are tested before use because calling an empty std::function throws. The tick
      // has already moved, so a change made just after this check waits for the next interval.
      if (data_.db_version && data_.last_snapshot_version && has_task("SNAPSHOT_STORE") &&
          data_.db_version() > data_.last_snapshot_version()) {
        run_task("SNAPSHOT_STORE", Json{{"label", "Auto " + utc_now_iso()},
                                        {"source", "AUTO_TASK"},
                                        {"archive_signals", false}});
      }
    }
  } catch (const std::exception& e) {
    warn("AUTO_SNAPSHOT", e);
  }
  // 3. Archive of the most recently completed 24-hour window.
  try {
    if (now - last_report_tick_ >= 60.0) {
      last_report_tick_ = now;
      if (data_.last_completed_report_date && has_task("AUTO_GONE_REPORT_24H")) {
        std::string date = data_.last_completed_report_date(now_epoch());
        if (date != last_auto_report_date_) {
          // Remembered before the run, so each new date is tried once. The date is held in memory
          // only, so a new manager starts with none and runs the latest window again.
          last_auto_report_date_ = date;
          run_task("AUTO_GONE_REPORT_24H",
                   Json{{"window_date", date}, {"tz_offset_min", 0}, {"source", "AUTO_1200"}});
        }
      }
    }
  } catch (const std::exception& e) {
    warn("AUTO_GONE_REPORT_24H", e);
  }
  // 4. Automatic optimization, only when data changed.
  try {
    double interval = auto_optimize_sec_;
    if (interval > 0 && now - last_optimize_tick_ >= interval) {
      last_optimize_tick_ = now;
      if (data_.db_version && data_.last_optimize_version && has_task("AUTO_OPTIMIZE") &&
          data_.db_version() > data_.last_optimize_version()) {
        std::string backend = data_.backend_upper ? data_.backend_upper() : "SQLITE";
        run_task("AUTO_OPTIMIZE", Json{{"label", "Auto-Optimize (" + backend + ")"}});
      }
    }
  } catch (const std::exception& e) {
    warn("AUTO_OPTIMIZE", e);
  }
}

Json ServerTaskManager::set_auto_optimize_interval(double seconds) {
  auto_optimize_sec_ = std::max(0.0, seconds);
  // The new interval counts in full from now. An interval of 0 turns off only the optimization;
  // the scheduler keeps running for the other steps.
  last_optimize_tick_ = monotonic_();
  start_scheduler();
  return get_auto_optimize_status();
}

Json ServerTaskManager::get_auto_optimize_status() const {
  double interval = auto_optimize_sec_;
  bool enabled = interval > 0;
  Json status = Json::object();
  status["enabled"] = enabled;
  status["interval_sec"] = interval;
  if (enabled) {
    // With an interval of 3600, a tick at 1000 and the clock at 1900 this gives 2700.0; an overdue
    // check shows 0 until the next pass.
    status["next_check_in_sec"] =
        round_to(std::max(0.0, interval - (monotonic_() - last_optimize_tick_)), 1);
  } else {
    status["next_check_in_sec"] = nullptr;
  }
  Json counters = data_.optimize_counters ? data_.optimize_counters() : Json::object();
  status["runs"] = counters.value("runs", 0);
  status["last_run_at"] = counters.value("last_run_at", "");
  status["last_elapsed_ms"] = counters.value("last_elapsed_ms", 0.0);
  status["pending_changes"] = data_.db_version && data_.last_optimize_version &&
                              data_.db_version() > data_.last_optimize_version();
  return status;
}

void register_ram_tasks(ServerTaskManager& mgr, std::shared_ptr<MemoryGovernor> governor,
                        std::shared_ptr<ReliefTarget> target) {
  // The shared pointers held by the call keep governor and target alive as long as it is
  // registered. The summary reads only fields that relief returns whether or not it was triggered.
  auto relief = [governor, target](const Json& params) {
    bool force = params.contains("force") ? counts_as_true(params["force"]) : true;
    TaskOutcome out;
    out.result = governor->relieve_memory(target.get(), force);
    out.summary = fmt::format("RAM {} -> {} MB (freed {} MB | cap {} GB)",
                              py_float_repr(out.result["rss_before_mb"].get<double>()),
                              py_float_repr(out.result["rss_after_mb"].get<double>()),
                              py_float_repr(out.result["freed_mb"].get<double>()),
                              py_float_repr(governor->max_ram_gb()));
    return out;
  };
  mgr.register_task("RAM_RELIEF", relief);
  mgr.register_task("RAM_OPTIMIZE", relief);
}

}  // namespace quellor::maintenance
