// Task and memory routes over HTTP.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "http_client.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// Drops the HTTP status, so callers judge the reply by its body alone.
Json get_json(const TestServer& s, const std::string& path) {
  return Json::parse(http_request("GET", s.url(path)).body);
}

// The steps share one server, and the list checked at the end depends on how many requests came
// before it and in which order.
TEST(TaskRoutes, RunListAndRefuse) {
  TestServer s;
  // The type is sent as "foo" and reported as "FOO", so it is upper-cased before it is looked up.
  auto foo = http_request("POST", s.url("/api/tasks/run"), R"({"task_type":"foo"})");
  EXPECT_EQ(foo.status, 400);
  EXPECT_EQ(foo.body, R"({"ok":false,"error":"Unknown task type: FOO"})");

  // After trimming and upper-casing both bodies name the same task, and the parameters make no
  // difference to the refusal.
  for (const char* body : {R"({"task_type":"  archive_and_clean "})",
                           R"({"task_type":"ARCHIVE_AND_CLEAN","params":{"vacuum":false}})"}) {
    auto clean = http_request("POST", s.url("/api/tasks/run"), body);
    EXPECT_EQ(clean.status, 403);
    EXPECT_EQ(clean.body, R"({"ok":false,"error":"Use POST /api/clear with password."})");
  }

  // The number 1 serves as a true `force`, and the given label must come back in the task record.
  auto ram = http_request("POST", s.url("/api/tasks/run"),
                          R"({"task_type":"ram_relief","params":{"force":1,"label":"Manual"}})");
  ASSERT_EQ(ram.status, 200) << ram.body;
  Json r = Json::parse(ram.body);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["task"]["task_type"], "RAM_RELIEF");
  EXPECT_EQ(r["task"]["label"], "Manual");
  EXPECT_EQ(r["task"]["status"], "DONE");
  EXPECT_EQ(r["result"]["triggered"], true);

  Json tasks = get_json(s, "/api/tasks");
  ASSERT_EQ(tasks["tasks"].size(), 2u);  // the refused clean made no record
  // The list runs from newest to oldest: the relief ran last and has index 0, the failed FOO has
  // index 1.
  EXPECT_EQ(tasks["tasks"][0]["task_type"], "RAM_RELIEF");
  EXPECT_EQ(tasks["tasks"][1]["task_type"], "FOO");
  EXPECT_EQ(tasks["tasks"][1]["status"], "ERROR");
  EXPECT_EQ(tasks["tasks"][1]["summary"], "Unknown task type: FOO");
  EXPECT_EQ(tasks["auto_optimize"]["enabled"], true);
  // No tweak was passed to TestServer, so this is the default cap.
  EXPECT_EQ(tasks["ram"]["max_ram_gb"], 5.0);
  EXPECT_EQ(tasks["ram"]["relief_runs"], 1);
}

// An absent or null task type is the empty type: unknown, with an ERROR record of type "".
TEST(TaskRoutes, MissingTaskTypeIsEmpty) {
  TestServer s;
  // The last body has no bytes at all and must be treated like `{}`, not as malformed JSON.
  const char* bodies[] = {"{}", R"({"task_type":null})", R"({"task_type":""})",
                          R"({"task_type":"  ","params":null})", ""};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto r = http_request("POST", s.url("/api/tasks/run"), body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"Unknown task type: "})");
    // Index 0 is the newest task, so this is the record of the request just sent.
    Json newest = get_json(s, "/api/tasks")["tasks"][0];
    EXPECT_EQ(newest["task_type"], "");
    EXPECT_EQ(newest["label"], "");
    EXPECT_EQ(newest["status"], "ERROR");
    EXPECT_EQ(newest["summary"], "Unknown task type: ");
  }
  // Equal failures aren't merged: five bodies leave five records, and nothing else has entered the
  // list.
  EXPECT_EQ(get_json(s, "/api/tasks")["tasks"].size(), std::size(bodies));
}

// Sends neither a body nor a `force` parameter, yet the relief must be triggered.
TEST(TaskRoutes, RamOptimizeAlwaysRelieves) {
  TestServer s;
  auto r = http_request("POST", s.url("/api/ram/optimize"));
  ASSERT_EQ(r.status, 200);
  Json j = Json::parse(r.body);
  // The first key met while iterating must be `task_id`, which pins the key order of the reply as
  // well as its content.
  auto it = j.begin();
  EXPECT_EQ(it.key(), "task_id");
  EXPECT_EQ(j["triggered"], true);
  EXPECT_TRUE(j.contains("freed_mb"));
  EXPECT_EQ(get_json(s, "/api/tasks")["tasks"][0]["task_type"], "RAM_OPTIMIZE");
}

TEST(TaskRoutes, AutoOptimizeInterval) {
  TestServer s;
  // A missing key and an explicit null are different errors: `{}` is asked to provide the value,
  // while null counts as a value that isn't a number.
  struct Case {
    std::string body;
    long status;
    std::string error;
  } cases[] = {
      {"{}", 400, "Provide 'interval_sec' (number >= 0)."},
      {R"({"interval_sec":-5})", 400, "'interval_sec' must be a non-negative number."},
      {R"({"interval_sec":"abc"})", 400, "'interval_sec' must be a non-negative number."},
      {R"({"interval_sec":null})", 400, "'interval_sec' must be a non-negative number."},
      {"[1]", 400, "JSON request body must be an object."},
  };
  for (const auto& c : cases) {
    auto r = http_request("POST", s.url("/api/db/auto_optimize"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.body;
  }
  // A string that holds a number is accepted: "30" becomes 30.0, whereas "abc" was refused above.
  auto ok = http_request("POST", s.url("/api/db/auto_optimize"), R"({"interval_sec":"30"})");
  ASSERT_EQ(ok.status, 200);
  Json status = Json::parse(ok.body)["auto_optimize"];
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["interval_sec"], 30.0);
  // The countdown starts from the new interval, so right after the change it reads the full 30 s.
  EXPECT_EQ(status["next_check_in_sec"], 30.0);
  // Zero passes the check for non-negative numbers and turns off the optimizer that the previous
  // request turned on; with no check planned, the time to the next one is null.
  auto off = http_request("POST", s.url("/api/db/auto_optimize"), R"({"interval_sec":0})");
  Json off_status = Json::parse(off.body)["auto_optimize"];
  EXPECT_EQ(off_status["enabled"], false);
  EXPECT_TRUE(off_status["next_check_in_sec"].is_null());
}

}  // namespace
}  // namespace quellor::testing
