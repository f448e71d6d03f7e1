// Task manager: records and log, unknown types, scheduler steps and warnings, auto-optimize.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "common/errors.hpp"
#include "maintenance/task_manager.hpp"

namespace quellor::maintenance {
namespace {

// The tests run a task manager against values set by hand: the lambdas given to it read the
// fixture's clock, memory figure and data versions, so changing a field changes what the manager
// sees on its next call. Handlers are registered under a type name and run either directly through
// run_task or by scheduler_pass with a chosen time. Outcomes are then read from the returned
// record, the task log and the collected events. Two tests also start the real scheduler thread
// and stop it again.
struct Fixture {
  double clock = 1000.0;
  double rss_mb = 100.0;  // of a 1024 MB ceiling
  // The data version starts ahead of the other two, so snapshot and optimize both see changed data
  // from the start.
  std::int64_t version = 1, snapshot_version = 0, optimize_version = 0;
  std::vector<TaskEvent> events;
  // The lambda reads rss_mb through this, so a fixture must stay where it was built and not be
  // copied or moved.
  std::shared_ptr<MemoryGovernor> gov =
      std::make_shared<MemoryGovernor>(1.0, 12, [this] { return rss_mb; }, [] {});
  // Declared last and so destroyed first, while the fields its callbacks read still exist.
  std::unique_ptr<ServerTaskManager> mgr;

  // Both intervals are in seconds; 0 turns that step off.
  explicit Fixture(double snapshot_sec = 180, double optimize_sec = 600) {
    TaskDataSources data;
    data.db_version = [this] { return version; };
    data.last_snapshot_version = [this] { return snapshot_version; };
    data.last_optimize_version = [this] { return optimize_version; };
    data.backend_upper = [] { return std::string("SQLITE"); };
    mgr = std::make_unique<ServerTaskManager>(
        gov, nullptr, [this](const TaskEvent& e) { events.push_back(e); }, snapshot_sec,
        optimize_sec, data, [this] { return clock; });
  }
};

TEST(TaskManager, RecordsTimingSummaryAndEvent) {
  Fixture f;
  f.mgr->register_task("ECHO", [](const Json& p) {
    return TaskOutcome{Json{{"n", p.value("n", 0)}}, "did it", TaskEvent{"echo", Json{{"x", 1}}}};
  });
  // The type is trimmed and upper-cased before the lookup, so this finds "ECHO".
  auto [record, result] = f.mgr->run_task("  echo ", Json{{"n", 3}, {"label", "Mine"}});
  EXPECT_EQ(record.task_id, 1);
  EXPECT_EQ(record.task_type, "ECHO");
  EXPECT_EQ(record.label, "Mine");
  EXPECT_EQ(record.status, "DONE");
  EXPECT_EQ(record.summary, "did it");
  // Twenty characters fit a time of the form YYYY-MM-DDTHH:MM:SSZ; only the length is checked, as
  // the value changes from run to run.
  EXPECT_EQ(record.created_at.size(), 20u);
  EXPECT_EQ(record.finished_at.size(), 20u);
  EXPECT_GE(record.elapsed_ms, 0.0);
  EXPECT_EQ(result, (Json{{"n", 3}}));
  // Checked before the second run, whose handler returns another event.
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].kind, "echo");
  auto [second, r2] = f.mgr->run_task("ECHO", Json{{"label", ""}});
  EXPECT_EQ(second.task_id, 2);
  EXPECT_EQ(second.label, "ECHO");  // empty label falls back to the type
  Json j = second.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names, so moving a field in
  // to_json fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "task_type", "label", "status",
                                            "created_at", "finished_at", "elapsed_ms",
                                            "summary"}));
}

TEST(TaskManager, FailuresAreRecordedAndRaised) {
  Fixture f;
  f.mgr->register_task("BROKEN", [](const Json&) -> TaskOutcome {
    throw std::runtime_error("disk on fire");
  });
  // This call checks the exception type and the next one its text. Both leave a record, which with
  // the broken task makes three.
  EXPECT_THROW(f.mgr->run_task("foo"), ClientBadRequestError);
  try {
    f.mgr->run_task("foo");
  } catch (const ClientBadRequestError& e) {
    EXPECT_STREQ(e.what(), "Unknown task type: FOO");
  }
  EXPECT_THROW(f.mgr->run_task("broken"), std::runtime_error);
  auto log = f.mgr->list_tasks();
  ASSERT_EQ(log.size(), 3u);
  // The log is newest first: BROKEN at 0, then the two FOO attempts at 1 and 2.
  EXPECT_EQ(log[0].task_type, "BROKEN");
  EXPECT_EQ(log[0].status, "ERROR");
  EXPECT_EQ(log[0].summary, "disk on fire");
  EXPECT_EQ(log[2].task_type, "FOO");
  EXPECT_EQ(log[2].summary, "Unknown task type: FOO");
  EXPECT_FALSE(log[2].finished_at.empty());
}

TEST(TaskManager, LogKeepsTheLast150NewestFirst) {
  Fixture f;
  f.mgr->register_task("T", [](const Json&) { return TaskOutcome{}; });
  for (int i = 0; i < 151; ++i) f.mgr->run_task("T");
  auto log = f.mgr->list_tasks();
  // Of the 151 runs the oldest, id 1, has been dropped, which leaves ids 151 down to 2.
  ASSERT_EQ(log.size(), 150u);
  EXPECT_EQ(log.front().task_id, 151);
  EXPECT_EQ(log.back().task_id, 2);
}

TEST(TaskManager, SchedulerStepsRunOnlyWhenDueAndChanged) {
  Fixture f(180, 600);
  int snapshots = 0, optimizes = 0;
  std::string snapshot_label, optimize_label;
  f.mgr->register_task("SNAPSHOT_STORE", [&](const Json& p) {
    ++snapshots;
    snapshot_label = p.value("label", "");
    EXPECT_EQ(p["source"], "AUTO_TASK");
    EXPECT_EQ(p["archive_signals"], false);
    return TaskOutcome{};
  });
  f.mgr->register_task("AUTO_OPTIMIZE", [&](const Json& p) {
    ++optimizes;
    optimize_label = p.value("label", "");
    return TaskOutcome{};
  });
  // Supplies the RAM_RELIEF handler that the last pass of this test needs.
  register_ram_tasks(*f.mgr, f.gov, nullptr);

  // The pass takes its time as an argument; f.clock stays at 1000 and serves as the base for the
  // offsets.
  f.mgr->scheduler_pass(f.clock + 10);  // nothing due
  EXPECT_TRUE(f.mgr->list_tasks().empty());
  f.mgr->scheduler_pass(f.clock + 180);  // snapshot due and data changed
  EXPECT_EQ(snapshots, 1);
  // rfind with position 0 is a prefix test; the rest of the label is left open.
  EXPECT_EQ(snapshot_label.rfind("Auto ", 0), 0u);
  // The handler above does not move the snapshot version, so the test marks the data as saved
  // itself.
  f.snapshot_version = f.version;
  f.mgr->scheduler_pass(f.clock + 360);  // due, but nothing changed: no task, no record
  EXPECT_EQ(snapshots, 1);
  f.version = 2;
  f.mgr->scheduler_pass(f.clock + 400);  // changed, but the skipped check restarted the wait
  EXPECT_EQ(snapshots, 1);
  // 540 is 180 s after the skipped check at 360, so the change made before 400 is picked up now.
  f.mgr->scheduler_pass(f.clock + 540);
  EXPECT_EQ(snapshots, 2);
  EXPECT_EQ(optimizes, 0);
  // The snapshot ran at 540 and is not due again before 720, so only the optimize step runs here.
  f.mgr->scheduler_pass(f.clock + 600);
  EXPECT_EQ(optimizes, 1);
  EXPECT_EQ(optimize_label, "Auto-Optimize (SQLITE)");
  // RAM checks while pressure is NORMAL run nothing; HIGH runs a relief task.
  std::size_t before = f.mgr->list_tasks().size();
  f.mgr->scheduler_pass(f.clock + 615);
  EXPECT_EQ(f.mgr->list_tasks().size(), before);
  // 900 of 1024 MB is about 88 %, against about 10 % before.
  f.rss_mb = 900.0;
  f.mgr->scheduler_pass(f.clock + 630);
  auto log = f.mgr->list_tasks();
  // Snapshot and optimize are not due again before 720 and 1200, so the one new record must be the
  // relief.
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log[0].task_type, "RAM_RELIEF");
  EXPECT_EQ(log[0].label, "Auto RAM Relief (HIGH)");
  // The memory reading is a fixed field, so relief sees 900 MB before and after and reports 0.0
  // freed.
  EXPECT_EQ(log[0].summary.rfind("RAM 900.0 -> 900.0 MB (freed 0.0 MB | cap 1.0 GB)", 0), 0u);
}

TEST(TaskManager, SchedulerWarnsAndGoesOnWhenAStepThrows) {
  // With a 0.5 s interval the snapshot is due in the same pass as the failing memory check;
  // optimize is off.
  Fixture f(0.5, 0);
  f.mgr->register_task("RAM_RELIEF", [](const Json&) -> TaskOutcome {
    throw std::runtime_error("relief exploded");
  });
  int snapshots = 0;
  f.mgr->register_task("SNAPSHOT_STORE", [&](const Json&) {
    ++snapshots;
    return TaskOutcome{};
  });
  f.rss_mb = 1000.0;  // HIGH
  ::testing::internal::CaptureStdout();
  f.mgr->scheduler_pass(f.clock + 20);
  // The capture ends before the checks, so their failure messages reach the real output.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("] RAM_WATCHDOG warning: relief exploded\n"), std::string::npos) << out;
  EXPECT_EQ(out[0], '[');
  EXPECT_EQ(snapshots, 1);  // the next step still ran
}

TEST(TaskManager, RealSchedulerThreadKeepsRunningAfterErrors) {
  // Atomic because the scheduler thread writes it while the test polls it. It is declared before
  // the manager so that it outlives it.
  std::atomic<int> runs{0};
  auto gov = std::make_shared<MemoryGovernor>(1.0, 12, [] { return 10.0; }, [] {});
  std::atomic<std::int64_t> version{1};
  TaskDataSources data;
  data.db_version = [&] { return version.load(); };
  data.last_snapshot_version = [] { return std::int64_t{0}; };
  ServerTaskManager mgr(gov, nullptr, nullptr, 0.5, 0, data);
  mgr.register_task("SNAPSHOT_STORE", [&](const Json&) -> TaskOutcome {
    ++runs;
    throw std::runtime_error("snapshot failed");
  });
  ::testing::internal::CaptureStdout();
  mgr.start_scheduler();
  // Waits at most 6 s (60 times 100 ms) and ends early at the second run, which proves that the
  // thread survived the first exception.
  for (int i = 0; i < 60 && runs < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Stopped before the capture ends, so the scheduler is no longer running when its output is
  // collected.
  mgr.stop_scheduler();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(runs.load(), 2);
  EXPECT_FALSE(mgr.scheduler_running());
  EXPECT_NE(out.find("AUTO_SNAPSHOT warning: snapshot failed"), std::string::npos);
}

TEST(TaskManager, AutoOptimizeStatus) {
  Fixture f(180, 0);
  Json off = f.mgr->get_auto_optimize_status();
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(off["next_check_in_sec"].is_null());
  EXPECT_EQ(off["pending_changes"], true);
  Json on = f.mgr->set_auto_optimize_interval(30);
  EXPECT_TRUE(f.mgr->scheduler_running());
  // Setting the interval started the thread. It is stopped before f.clock is changed below, since
  // that field is a plain double which the thread could be reading.
  f.mgr->stop_scheduler();
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["interval_sec"], 30.0);
  EXPECT_EQ(on["next_check_in_sec"], 30.0);
  f.clock += 12.34;
  // 30 - 12.34 = 17.66, reported with one decimal as 17.7.
  EXPECT_EQ(f.mgr->get_auto_optimize_status()["next_check_in_sec"], 17.7);
  std::vector<std::string> keys;
  for (auto it = on.begin(); it != on.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "interval_sec", "next_check_in_sec", "runs",
                                            "last_run_at", "last_elapsed_ms",
                                            "pending_changes"}));
  // A negative interval becomes 0, the same value as switched off.
  EXPECT_EQ(f.mgr->set_auto_optimize_interval(-5)["interval_sec"], 0.0);
  f.mgr->stop_scheduler();
}

}  // namespace
}  // namespace quellor::maintenance
