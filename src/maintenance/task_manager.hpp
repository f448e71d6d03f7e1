// ServerTaskManager: every maintenance action runs as a numbered, timed, logged task; a scheduler
// thread runs the RAM watchdog, automatic snapshot, 24-hour report archive and optimization.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "maintenance/memory_governor.hpp"

namespace quellor::maintenance {

struct ServerTaskRecord {
  std::int64_t task_id = 0;
  std::string task_type;
  std::string label;
  std::string status;  // "RUNNING", "DONE", "ERROR"
  std::string created_at;
  std::string finished_at;
  double elapsed_ms = 0.0;
  std::string summary;
  Json to_json() const;
};

// What a task's call produces: its result object, the summary line and, optionally, a live
// event to publish (kind, payload, immediate or coalesced).
struct TaskEvent {
  std::string kind;
  Json payload;
  bool immediate = true;
};
struct TaskOutcome {
  Json result = Json::object();
  std::string summary;
  std::optional<TaskEvent> event;
};
using TaskCall = std::function<TaskOutcome(const Json& params)>;

// Facts the manager reads from the storage object. Every member may be left empty until the
// storage feature behind it exists; an empty one reads as "nothing to do".
struct TaskDataSources {
  std::function<std::int64_t()> db_version;
  std::function<std::int64_t()> last_snapshot_version;
  std::function<std::int64_t()> last_optimize_version;
  std::function<std::string()> backend_upper;        // "SQLITE" / "MYSQL"
  std::function<Json()> optimize_counters;          // runs, last_run_at, last_elapsed_ms
  std::function<std::string(double now_epoch)> last_completed_report_date;  // UTC, offset 0
};

class ServerTaskManager {
 public:
  using Publisher = std::function<void(const TaskEvent&)>;

  // Negative intervals become 0 (disabled). `relief_target` is what RAM tasks shrink (may be
  // null). `monotonic` defaults to the steady clock.
  ServerTaskManager(std::shared_ptr<MemoryGovernor> governor,
                    std::shared_ptr<ReliefTarget> relief_target,
                    Publisher publish, double auto_snapshot_sec, double auto_optimize_sec,
                    TaskDataSources data = {}, std::function<double()> monotonic = {});
  ~ServerTaskManager();

  // Makes `type` (upper case) runnable. Types without a call fail as unknown types.
  void register_task(const std::string& type, TaskCall call);
  bool has_task(const std::string& type) const;

  // Runs one task on the calling thread. Returns the finished record and the result; on failure
  // records "ERROR" with the message as summary and rethrows (unknown types throw
  // ClientBadRequestError "Unknown task type: <TYPE>"). Thread-safe.
  std::pair<ServerTaskRecord, Json> run_task(const std::string& task_type,
                                             const Json& params = Json::object());
  // Logs a task that was refused before it could run: a finished "ERROR" record of `task_type`
  // with `summary` and no run time. Returns the record. Thread-safe.
  ServerTaskRecord record_refused(const std::string& task_type, const std::string& summary);
  // Copies of the log, newest first.
  std::vector<ServerTaskRecord> list_tasks() const;

  void start_scheduler();
  // Sets the stop signal and waits up to 2 s for the scheduler thread.
  void stop_scheduler();
  bool scheduler_running() const;
  // One pass of the scheduler at monotonic time `now` (the loop calls this every 0.5 s).
  void scheduler_pass(double now);

  Json set_auto_optimize_interval(double seconds);
  Json get_auto_optimize_status() const;
  double auto_snapshot_sec() const { return auto_snapshot_sec_; }

 private:
  void scheduler_loop();

  std::shared_ptr<MemoryGovernor> governor_;
  std::shared_ptr<ReliefTarget> relief_target_;
  Publisher publish_;
  TaskDataSources data_;
  std::function<double()> monotonic_;
  double auto_snapshot_sec_;
  std::atomic<double> auto_optimize_sec_;
  double ram_check_sec_ = 15.0;

  mutable std::mutex mutex_;
  std::map<std::string, TaskCall> calls_;
  std::int64_t next_id_ = 1;
  std::deque<std::shared_ptr<ServerTaskRecord>> log_;

  mutable std::mutex sched_mutex_;
  std::condition_variable sched_cv_;
  bool stop_ = false;
  bool loop_done_ = true;
  std::unique_ptr<std::thread> thread_;
  std::atomic<double> last_snapshot_tick_;
  std::atomic<double> last_optimize_tick_;
  std::atomic<double> last_ram_tick_;
  double last_report_tick_ = 0.0;
  std::string last_auto_report_date_;
};

inline constexpr std::size_t TASK_LOG_CAPACITY = 150;

// Registers RAM_RELIEF and RAM_OPTIMIZE (memory relief with `force`, default true).
void register_ram_tasks(ServerTaskManager& mgr, std::shared_ptr<MemoryGovernor> governor,
                        std::shared_ptr<ReliefTarget> target);

}  // namespace quellor::maintenance
