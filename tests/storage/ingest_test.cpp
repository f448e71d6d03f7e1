// The ingest transaction on both backends: running statistics, update rules, change events,
// rollback on failure, and sweep numbering with presence events.
#include "ingest/ingest.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "storage_test_support.hpp"

namespace quellor::storage {
namespace {

using namespace testing_support;

// Fixture for the ingest tests. Each test gets its own SignalDatabase, opened in SetUp from the
// base fixture's config(). push() writes through the text path, while rows(), signal() and count()
// read the tables back with plain SQL, so the checks see stored data and not only the returned
// counters.
class IngestTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here. Otherwise a database would be opened for a backend that was never set up.
    if (HasFatalFailure() || IsSkipped()) return;
    // gone_after and gone_min are read once, here. Changing them inside a test body has no effect,
    // so tests that need other limits rebuild db themselves.
    db = std::make_unique<SignalDatabase>(config(), 5.0, 120.0, "", gone_after, gone_min);
  }
  void TearDown() override {
    // The database goes first because it was opened on what the base fixture provides. After a
    // skipped SetUp the pointer is still null and reset() does nothing.
    db.reset();
    BackendTest::TearDown();
  }
  // Through the text path, as POST /api/ingest does.
  ingest::IngestResult push(const Json& payload, const ingest::IngestHooks& hooks = {}) {
    return ingest::ingest_text(*db, dump_json(payload), hooks);
  }
  std::vector<Row> rows(const std::string& sql, const Params& params = {}) {
    return db->with_conn([&](Connection& c) { return c.execute(sql, params).rows; });
  }
  // Looks a signal up by exact equality on freq_mhz, so pass the same double that was ingested. A
  // missing or doubled row is a non-fatal failure. With no row an empty Row is returned, which
  // avoids indexing an empty vector.
  Row signal(double freq, const std::string& node = "rx-1") {
    auto r = rows("SELECT * FROM signals WHERE node_id = ? AND freq_mhz = ?", {node, freq});
    EXPECT_EQ(r.size(), 1u) << freq;
    return r.empty() ? Row() : r[0];
  }
  std::int64_t count(const std::string& table) {
    // The table name is pasted into the SQL because a placeholder cannot stand for an identifier.
    // Pass fixed names only.
    return rows("SELECT COUNT(*) AS n FROM " + table)[0].get("n").as_int().value_or(-1);
  }

  // Limits for presence events: the number of completed sweeps a signal may miss before it counts
  // as gone, and the least absence in seconds.
  int gone_after = 3;
  double gone_min = 0.0;
  std::unique_ptr<SignalDatabase> db;
};

Json batch(const std::string& node, Json signals, Json extra = Json::object()) {
  Json p = {{"node_id", node}, {"signals", std::move(signals)}};
  // Assignment by key means that an entry in extra replaces node_id or signals if it has the same
  // name. The others are added at the top level of the payload, beside the signal list.
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

TEST_P(IngestTest, WorkedExampleOfTheRunningStatistics) {
  push(batch("rx-1", {{{"freq_mhz", 433.92}, {"power_db", -60.0}}}));
  db->write_txn([](Connection& c) {
    // There is no WHERE because the table holds one row at this point. power_db is left at -60.0
    // on purpose: it is the value that must turn up as prev_power_db after the next batch.
    c.execute(
        "UPDATE signals SET avg_power_db = -62.5, hits = 4, peak_power_db = -55.0, "
        "min_power_db = -70.0");
  });
  // Both detections have the same frequency, so they are merged into one update before they meet
  // the stored row: processed counts 2 detections, coalesced counts 1 signal.
  auto res = push(batch("rx-1", {{{"freq_mhz", 433.92}, {"power_db", -58.0}, {"hits", 1}},
                                 {{"freq_mhz", 433.92}, {"power_db", -64.0}, {"hits", 2}}}));
  EXPECT_EQ(res.processed, 2);
  EXPECT_EQ(res.coalesced, 1);
  Row s = signal(433.92);
  EXPECT_EQ(s.get("prev_power_db").as_double(), -60.0);
  // The mean is weighted by hits: (-62.5 * 4 - 58.0 * 1 - 64.0 * 2) / 7 = -436 / 7 = -62.2857,
  // stored rounded to -62.29.
  EXPECT_EQ(s.get("avg_power_db").as_double(), -62.29);
  EXPECT_EQ(s.get("power_db").as_double(), -64.0);
  EXPECT_EQ(s.get("peak_power_db").as_double(), -55.0);
  EXPECT_EQ(s.get("min_power_db").as_double(), -70.0);
  EXPECT_EQ(s.get("hits").as_int(), 7);
  auto ev = rows("SELECT * FROM signal_change_events ORDER BY id");
  ASSERT_EQ(ev.size(), 2u);  // the new signal, then the change
  EXPECT_EQ(ev[0].get("delta_db").as_double(), 0.0);
  EXPECT_EQ(ev[1].get("prev_power_db").as_double(), -60.0);
  // The change is measured from the stored power to the last detection of the batch: -64.0 -
  // (-60.0) = -4.0. The -58.0 in between gets no event of its own.
  EXPECT_EQ(ev[1].get("delta_db").as_double(), -4.0);
  EXPECT_EQ(ev[1].get("abs_delta_db").as_double(), 4.0);
  // The event carries the hits of this batch, 1 + 2, whereas the signal row carries the running
  // total of 7.
  EXPECT_EQ(ev[1].get("hits").as_int(), 3);
}

TEST_P(IngestTest, UpdateRules) {
  const std::string t_late = "2026-01-02T00:00:00Z", t_early = "2026-01-01T00:00:00Z";
  struct Case {
    std::string name;
    Json first, second;  // one detection each, merged into the same signal (433.92 MHz)
    // Only the listed columns are checked, so a case can name just those its rule affects. In the
    // saturation case the sum would be 9.4e18, above the signed 64-bit limit of about 9.22e18, and
    // the stored value stops at 9.0e18.
    std::vector<std::pair<std::string, Value>> expect;
  } cases[] = {
      {"out-of-order detection does not move last-seen or sweep back",
       {{"power_db", -60.0}, {"last_seen", t_late}, {"last_pass", 5}},
       {{"power_db", -50.0}, {"last_seen", t_early}, {"last_pass", 3}},
       {{"last_seen", Value(t_late)},
        {"last_sweep_id", Value(5)},
        {"power_db", Value(-50.0)},
        {"hits", Value(2)},
        {"first_seen", Value(t_early)}}},
      {"empty reference and zero similarity keep the stored ones; tag and status replaced",
       {{"match_ref", "REF-A"}, {"match_sim", 0.9}, {"match_tag", "X"}, {"status", "ACTIVE"}},
       {{"match_ref", ""}, {"match_sim", 0}, {"match_tag", "Y"}, {"status", "FADED"}},
       {{"match_ref", Value("REF-A")},
        {"match_sim", Value(0.9)},
        {"match_tag", Value("Y")},
        {"status", Value("FADED")}}},
      {"missing position keeps lat/lon, resets altitude and GPS mode",
       {{"lat", 10.5}, {"lon", 20.25}, {"alt", 120.0}, {"gps_mode", "2D"}},
       Json::object(),
       {{"lat", Value(10.5)},
        {"lon", Value(20.25)},
        {"alt", Value(0.0)},
        {"gps_mode", Value("3D")}}},
      {"peak and minimum only widen",
       {{"power_db", -60.0}, {"peak_power_db", -40.0}, {"min_power_db", -80.0}},
       {{"power_db", -70.0}, {"peak_power_db", -50.0}, {"min_power_db", -75.0}},
       {{"peak_power_db", Value(-40.0)}, {"min_power_db", Value(-80.0)}}},
      {"hits saturate instead of overflowing",
       {{"hits", 8900000000000000000LL}},
       {{"hits", 500000000000000000LL}},
       {{"hits", Value(9000000000000000000LL)}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A node id per case keeps the rows apart, since all cases use the same frequency in one
    // database.
    std::string node = "case-" + std::to_string(n++);
    Json a = c.first, b = c.second;
    a["freq_mhz"] = 433.92;
    b["freq_mhz"] = 433.92;
    // Two separate pushes are needed. In a single batch the detections would be merged with each
    // other first, and the rules for updating a stored row would not be exercised.
    push(batch(node, {a}));
    push(batch(node, {b}));
    Row s = signal(433.92, node);
    for (const auto& [col, v] : c.expect) {
      // The type of the expected value picks the accessor. Whatever is neither double nor integer,
      // here the text columns, is compared as a whole Value.
      if (v.is_double()) {
        EXPECT_EQ(s.get(col).as_double(), v.double_value()) << c.name << ": " << col;
      } else if (v.is_int()) {
        EXPECT_EQ(s.get(col).as_int(), v.int_value()) << c.name << ": " << col;
      } else {
        EXPECT_EQ(s.get(col), v) << c.name << ": " << col;
      }
    }
  }
}

TEST_P(IngestTest, ChangeEventThresholdAndSortOrder) {
  push(batch("rx-1", {{{"freq_mhz", 100.0}, {"power_db", -60.0}},
                      {{"freq_mhz", 200.0}, {"power_db", -60.0}}}));
  db->write_txn([](Connection& c) {
    // Puts the highest sort_order far above the row count, so the numbers given to later signals
    // show whether they follow the maximum or merely the number of rows.
    c.execute("UPDATE signals SET sort_order = 50 WHERE freq_mhz = 100.0");
  });
  push(batch("rx-1", {{{"freq_mhz", 100.0}, {"power_db", -60.04}},    // below 0.05: no event
                      {{"freq_mhz", 200.0}, {"power_db", -59.95}},    // exactly 0.05: logged
                      {{"freq_mhz", 300.0}, {"power_db", -61.0}},     // new
                      {{"freq_mhz", 400.0}, {"power_db", -62.0}}}));  // new
  auto ev = rows("SELECT freq_mhz, delta_db FROM signal_change_events ORDER BY id");
  // Two events from the first batch, then one for 200 MHz and one for each of the two new signals.
  // The 100 MHz change of 0.04 dB adds none.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[2].get("freq_mhz").as_double(), 200.0);
  // In binary floating point -59.95 + 60.0 is not exactly the double 0.05, so this equality holds
  // only if the difference is rounded before it is stored.
  EXPECT_EQ(ev[2].get("delta_db").as_double(), 0.05);
  EXPECT_EQ(signal(100.0).get("sort_order").as_int(), 50);  // a user's order survives
  EXPECT_EQ(signal(200.0).get("sort_order").as_int(), 2);
  // New signals follow the maximum in order of first occurrence, counting their batch position.
  EXPECT_EQ(signal(300.0).get("sort_order").as_int(), 53);
  // The maximum is 50 and this signal is fourth in the batch, so it gets 50 + 4. The two known
  // signals ahead of it use up positions 1 and 2, which is why 51 and 52 stay free.
  EXPECT_EQ(signal(400.0).get("sort_order").as_int(), 54);
}

TEST_P(IngestTest, FailureAfterFirstChunkLeavesNothing) {
  // Data from another node makes the counts before the failure non-zero, so the comparison would
  // also notice a rollback that removed too much.
  push(batch("rx-0", {{{"freq_mhz", 50.0}}}));
  const auto before_version = db->db_version();
  const auto before =
      std::make_tuple(count("signals"), count("nodes"), count("signal_change_events"));
  Json sigs = Json::array();
  // Steps of 0.01 MHz keep all 6000 signals in buckets of their own, as the coalesced count at the
  // end of the test confirms.
  for (int i = 0; i < 6000; ++i) sigs.push_back({{"freq_mhz", 100.0 + i * 0.01}});
  ingest::IngestHooks hooks;
  hooks.after_upsert_chunk = [](std::size_t chunk) {
    // Throws on the first chunk of every attempt, not just once. MySQL makes a second attempt
    // after a failure, and that one must fail too for the exception to reach the caller.
    if (chunk == 0) throw std::runtime_error("injected failure");
  };
  EXPECT_THROW(push(batch("rx-1", sigs), hooks), std::runtime_error);
  EXPECT_EQ(std::make_tuple(count("signals"), count("nodes"), count("signal_change_events")),
            before);
  EXPECT_EQ(db->db_version(), before_version);
  EXPECT_FALSE(db->node_completed_sweep("rx-1").has_value());  // in-memory state put back
  // The same batch then goes through whole.
  auto res = push(batch("rx-1", sigs));
  EXPECT_EQ(res.coalesced, 6000);
  EXPECT_EQ(count("signals"), 6001);
}

TEST_P(IngestTest, MysqlRetriesOnceAfterAFailedAttempt) {
  std::atomic<int> calls{0};
  ingest::IngestHooks hooks;
  hooks.after_upsert_chunk = [&](std::size_t) {
    // Only the very first call throws, so a second attempt can succeed. The counter lives outside
    // the hook and therefore counts across attempts.
    if (calls++ == 0) throw std::runtime_error("lost connection (injected)");
  };
  if (is_mysql()) {
    auto res = push(batch("rx-1", {{{"freq_mhz", 101.0}}}), hooks);
    EXPECT_EQ(res.processed, 1);
    EXPECT_EQ(calls.load(), 2);
    // One row and one event after two attempts: what the first attempt wrote was rolled back and
    // not added to.
    EXPECT_EQ(count("signals"), 1);
    EXPECT_EQ(count("signal_change_events"), 1);
  } else {
    EXPECT_THROW(push(batch("rx-1", {{{"freq_mhz", 101.0}}}), hooks), std::runtime_error);
    EXPECT_EQ(calls.load(), 1);  // one attempt on SQLite
    EXPECT_EQ(count("signals"), 0);
  }
}

TEST_P(IngestTest, ShapeErrorsWriteNothingAndEmptyObjectDoesNotCount) {
  // The version is the yardstick here: rejected payloads and {} must leave it alone, and only the
  // empty array may raise it by one.
  const auto v = db->db_version();
  EXPECT_THROW(push(Json("text")), ClientBadRequestError);
  EXPECT_THROW(push(Json{{"unknown", 1}}), ClientBadRequestError);
  auto empty = push(Json::object());
  EXPECT_EQ(empty.processed, 0);
  EXPECT_EQ(db->db_version(), v);
  push(Json::array());  // an empty array reaches the commit and counts as a change
  EXPECT_EQ(db->db_version(), v + 1);
  EXPECT_EQ(count("signals") + count("nodes"), 0);
  // Of the four pushes only the empty array is counted; the two rejected ones and {} are not.
  EXPECT_EQ(db->ingest_telemetry().total_ingest_batches, 1);
}

TEST_P(IngestTest, TextPathAgreesWithTheDocumentPath) {
  // A malformed record deep in the list fails the whole body with the error a whole parse
  // gives (its position in the body), and nothing is written.
  const std::string bad = R"({"node_id":"rx-1","signals":[{"freq_mhz":100.0},{"freq_mhz":tru}]})";
  // The message is taken from a full parse at run time instead of being written out here, so the
  // test demands agreement between the two paths and not a particular wording.
  std::string expected;
  try {
    const Json accepted = parse_json_text(bad);
    ADD_FAILURE() << accepted.dump();
  } catch (const ClientBadRequestError& e) {
    expected = e.what();
  }
  try {
    ingest::ingest_text(*db, bad);
    ADD_FAILURE() << "accepted";
  } catch (const ClientBadRequestError& e) {
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_EQ(count("signals"), 0);

  // The same batch through both paths gives the same counts and rows.
  const Json payload = {{"node_id", "rx-1"},
                        {"signals", Json::array({{{"freq_mhz", 100.0}, {"power_db", -60.0}},
                                                 {{"freq_mhz", 100.001}, {"power_db", -50.0}},
                                                 7,
                                                 {{"power_db", -40.0}},
                                                 {{"freq_mhz", 200.0}, {"match_tag", "é \"]}"}}})},
                        {"sweep_id", 4}};
  // Renders the rows as strings for a simple comparison. Ids and times are left out of the query
  // because they can differ between the two runs.
  auto stored = [&] {
    std::vector<std::string> out;
    for (const Row& r : rows("SELECT node_id, freq_mhz, power_db, hits, match_tag, "
                             "last_sweep_id FROM signals ORDER BY freq_mhz")) {
      std::string line;
      for (const Value& v : r.values()) line += v.debug_string() + " ";
      out.push_back(line);
    }
    return out;
  };
  const auto by_text = push(payload);
  const auto text_rows = stored();
  ASSERT_EQ(text_rows.size(), 2u);
  // Without this the second run would update the existing rows, and hits would be higher than in
  // the first run. Only signals are removed; the node row stays.
  db->write_txn([](Connection& c) { c.execute("DELETE FROM signals"); });
  const auto by_document = ingest::ingest(*db, payload);
  EXPECT_EQ(by_text.processed, 3);
  // The record without freq_mhz is the one counted as invalid. The bare 7 is not a record at all
  // and shows up in neither counter.
  EXPECT_EQ(by_text.skipped_invalid, 1);
  EXPECT_EQ(by_text.coalesced, 2);  // 100.0 and 100.001 MHz share a bucket
  EXPECT_EQ(by_document.processed, by_text.processed);
  EXPECT_EQ(by_document.skipped_invalid, by_text.skipped_invalid);
  EXPECT_EQ(by_document.coalesced, by_text.coalesced);
  EXPECT_EQ(stored(), text_rows);

  // A blank body reads as {}; an empty signals list is an empty sweep; a list of non-records
  // is not.
  const auto blank = ingest::ingest_text(*db, "");
  EXPECT_EQ(blank.processed, 0);
  EXPECT_FALSE(blank.empty_signal_list);
  EXPECT_TRUE(push(Json{{"node_id", "rx-1"}, {"signals", Json::array()}}).empty_signal_list);
  EXPECT_FALSE(push(Json{{"node_id", "rx-1"}, {"signals", {1, 2}}}).empty_signal_list);
}

// ---- sweeps and presence events ------------------------------------------------------------

struct Event {
  std::string type;
  double freq;
  // Frequencies are compared exactly, which works because the tests use values such as 100.0 that
  // are stored and read back unchanged.
  bool operator==(const Event&) const = default;
};
// Lets GoogleTest print events readably when a comparison fails. It has to stay in the namespace
// of Event to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.type << "@" << e.freq; }

class PresenceTest : public IngestTest {
 protected:
  // Returns the events logged after last_id and moves last_id to the newest one, so successive
  // calls each report only what is new. Start with 0 on a fresh database. Ordering by id keeps the
  // order of logging, which matters when one batch logs both DISAPPEARED and RETURNED.
  std::vector<Event> events_since(std::int64_t& last_id) {
    std::vector<Event> out;
    for (const Row& r : rows("SELECT id, event_type, freq_mhz FROM signal_presence_events WHERE "
                             "id > ? ORDER BY id",
                             {last_id})) {
      out.push_back({r.get("event_type").text(), *r.get("freq_mhz").as_double()});
      last_id = *r.get("id").as_int();
    }
    return out;
  }
  std::int64_t node_sweep(const std::string& node) {
    // Expects the node to exist already, since the first row is used without a check. Call it only
    // after a batch for that node has been pushed.
    return *rows("SELECT last_sweep_id FROM nodes WHERE node_id = ?", {node})[0]
                .get("last_sweep_id")
                .as_int();
  }
};

// Builds a batch for node rx-1 in which every record carries the same pass number. A higher pass
// than before completes the previous sweep, which is how the tests step time forward without a
// clock.
Json pass_batch(const std::vector<double>& freqs, int pass, const std::string& status = "ACTIVE") {
  Json s = Json::array();
  for (double f : freqs) s.push_back({{"freq_mhz", f}, {"last_pass", pass}, {"status", status}});
  return batch("rx-1", s);
}

TEST_P(PresenceTest, EventTableOfBatchSequences) {
  const double A = 100.0, B = 200.0;
  struct Step {
    Json payload;
    // Events logged by this batch alone. In the first case B is last seen in sweep 1. Pass 5
    // completes sweep 4, so B has then missed 2, 3 and 4, and the third miss logs DISAPPEARED.
    std::vector<Event> expect;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"B misses three completed sweeps, then returns",
       {{pass_batch({A, B}, 1), {}},
        {pass_batch({A}, 2), {}},
        {pass_batch({A}, 3), {}},
        {pass_batch({A}, 4), {}},
        {pass_batch({A}, 5), {{"DISAPPEARED", B}}},
        {pass_batch({A, B}, 6), {{"RETURNED", B}}}}},
      {"B returns in the batch that crosses the threshold",
       {{pass_batch({A, B}, 1), {}},
        {pass_batch({A}, 2), {}},
        {pass_batch({A}, 3), {}},
        {pass_batch({A}, 4), {}},
        {pass_batch({A, B}, 5), {{"DISAPPEARED", B}, {"RETURNED", B}}}}},
      {"faded status transitions are logged once each",
       {{pass_batch({A}, 1), {}},
        {pass_batch({A}, 1, "PASSED"), {{"DISAPPEARED", A}}},
        {pass_batch({A}, 1, "PASSED"), {}},
        {pass_batch({A}, 1, "ACTIVE"), {{"RETURNED", A}}}}},
      {"a new signal first seen faded logs nothing",
       {{pass_batch({A}, 1, "LOST"), {}}, {pass_batch({A}, 2, "LOST"), {}}}},
      {"same pass in further flushes logs nothing",
       {{pass_batch({A}, 7), {}}, {pass_batch({B}, 7), {}}, {pass_batch({A, B}, 7), {}}}},
      {"empty sweeps age signals; a GPS heartbeat does not",
       {{pass_batch({A}, 1), {}},
        {batch("rx-1", Json::array(), {{"node_gps", {{"lat", 1}, {"lon", 2}}}}), {}},
        {batch("rx-1", Json::array()), {}},
        {batch("rx-1", Json::array()), {}},
        {batch("rx-1", Json::array()), {{"DISAPPEARED", A}}},
        {batch("rx-1", Json::array()), {}}}},
      {"sweep_complete completes at once",
       {{pass_batch({A, B}, 1), {}},
        {pass_batch({A}, 2), {}},
        {pass_batch({A}, 3), {}},
        {batch("rx-1", {{{"freq_mhz", A}, {"last_pass", 4}}}, {{"sweep_complete", true}}),
         {{"DISAPPEARED", B}}}}},
  };
  for (const auto& c : cases) {
    // A fresh database per case.
    db.reset();
    // db was closed above because it uses the old scratch database, which is dropped by this
    // assignment. The new one must be in place before config() is read again.
    scratch_ = std::make_unique<ScratchDb>(GetParam());
    db = std::make_unique<SignalDatabase>(config(), 5.0, 120.0, "", 3, 0.0);
    // The cursor starts over with each case, because the new database has its own event ids.
    std::int64_t last_id = 0;
    int i = 0;
    for (const auto& step : c.steps) {
      ++i;
      push(step.payload);
      EXPECT_EQ(events_since(last_id), step.expect) << c.name << ", batch " << i;
    }
  }
}

TEST_P(PresenceTest, WorkedExampleDatesAndAbsence) {
  const double A = 100.0, B = 200.0;
  // Like pass_batch, but with an explicit last_seen, so that dates and absences can be checked to
  // the second.
  auto at = [](int pass, std::vector<double> freqs, const std::string& when) {
    Json s = Json::array();
    for (double f : freqs) s.push_back({{"freq_mhz", f}, {"last_pass", pass}, {"last_seen", when}});
    return batch("rx-1", s);
  };
  push(at(1, {A, B}, "2026-03-01T10:00:00Z"));
  // The minute is built from a single digit, so p must stay below 10 for the time to be valid.
  for (int p = 2; p <= 5; ++p) push(at(p, {A}, "2026-03-01T10:0" + std::to_string(p) + ":00Z"));
  auto dis = rows("SELECT * FROM signal_presence_events WHERE event_type = 'DISAPPEARED'");
  ASSERT_EQ(dis.size(), 1u);
  EXPECT_EQ(dis[0].get("last_seen_at").text(), "2026-03-01T10:00:00Z");
  // The absence is not known yet when a signal disappears, so it is stored as 0. The RETURNED
  // event carries the real length: 10:10:00 minus 10:00:00 is 600 seconds.
  EXPECT_EQ(dis[0].get("absent_sec").as_double(), 0.0);
  EXPECT_EQ(node_sweep("rx-1"), 5);
  push(at(6, {A, B}, "2026-03-01T10:10:00Z"));
  auto ret = rows("SELECT * FROM signal_presence_events WHERE event_type = 'RETURNED'");
  ASSERT_EQ(ret.size(), 1u);
  EXPECT_EQ(ret[0].get("event_at").text(), "2026-03-01T10:10:00Z");
  EXPECT_EQ(ret[0].get("last_seen_at").text(), "2026-03-01T10:00:00Z");
  EXPECT_EQ(ret[0].get("absent_sec").as_double(), 600.0);
}

TEST_P(PresenceTest, SweepNumbering) {
  // Pass numbers: first pass 7 leaves the completed sweep at 0; pass 8 completes 7.
  push(pass_batch({100.0}, 7));
  EXPECT_EQ(node_sweep("rx-1"), 7);
  // The optional holds a value here, namely 0. That differs from a node without in-memory state,
  // for which it is empty.
  EXPECT_EQ(db->node_completed_sweep("rx-1"), 0);
  push(pass_batch({100.0}, 8));
  EXPECT_EQ(db->node_completed_sweep("rx-1"), 7);
  push(pass_batch({100.0}, 3));  // a lower pass never moves the sweep back
  EXPECT_EQ(node_sweep("rx-1"), 8);

  // Frequency wrap detection for a node without pass numbers.
  auto span = [](double lo, double hi) {
    return batch("wrap", {{{"freq_mhz", lo}}, {{"freq_mhz", hi}}});
  };
  push(span(100, 400));
  EXPECT_EQ(node_sweep("wrap"), 1);
  // 403 lies more than 2 MHz above the previous top of 400, so the batch is taken as the next part
  // of the same sweep.
  push(span(403, 800));  // continues upward
  EXPECT_EQ(node_sweep("wrap"), 1);
  push(span(100, 400));  // wraps: next sweep, completes the previous one
  EXPECT_EQ(node_sweep("wrap"), 2);
  EXPECT_EQ(db->node_completed_sweep("wrap"), 1);
  push(span(401, 800));  // not more than 2 MHz above 400: a new sweep
  EXPECT_EQ(node_sweep("wrap"), 3);

  // Explicit sweep numbers, and an empty sweep with only invalid records.
  push(batch("expl", {{{"freq_mhz", 100.0}}}, {{"sweep_id", 12}}));
  EXPECT_EQ(node_sweep("expl"), 12);
  auto res = push(batch("expl", {{{"note", "no frequency"}}}));
  EXPECT_EQ(res.skipped_invalid, 1);
  // A batch with nothing usable still counts as an empty sweep: it takes the next number after 12
  // and completes at once, without waiting for a later batch.
  EXPECT_EQ(node_sweep("expl"), 13);
  EXPECT_EQ(db->node_completed_sweep("expl"), 13);
}

TEST_P(PresenceTest, RestartBetweenBatches) {
  // Pass numbers: after a restart the completed sweep is taken as the stored sweep - 1.
  push(pass_batch({100.0, 200.0}, 1));
  push(pass_batch({100.0}, 2));
  push(pass_batch({100.0}, 3));
  // Only the SignalDatabase is replaced; the scratch database stays. Stored rows survive while the
  // in-memory sweep state is lost, as in a server restart.
  db.reset();
  db = std::make_unique<SignalDatabase>(config(), 5.0, 120.0, "", 3, 0.0);
  EXPECT_FALSE(db->node_completed_sweep("rx-1").has_value());
  std::int64_t last = 0;
  push(pass_batch({100.0}, 4));  // completes 3: 200 MHz (sweep 1) missed 2, 3 -> not yet
  EXPECT_TRUE(events_since(last).empty());
  push(pass_batch({100.0}, 5));  // completes 4: 200 MHz has missed 2, 3, 4
  EXPECT_EQ(events_since(last), (std::vector<Event>{{"DISAPPEARED", 200.0}}));

  // Wrap detection: the first batch after a restart starts a new sweep (no progress entry),
  // even when it continues upward.
  auto span = [](double lo, double hi) {
    return batch("wrap", {{{"freq_mhz", lo}}, {{"freq_mhz", hi}}});
  };
  push(span(100, 400));
  EXPECT_EQ(node_sweep("wrap"), 1);
  db.reset();
  db = std::make_unique<SignalDatabase>(config(), 5.0, 120.0, "", 3, 0.0);
  // Without the restart this batch would stay in sweep 1, as SweepNumbering shows for the same two
  // spans.
  push(span(403, 800));
  EXPECT_EQ(node_sweep("wrap"), 2);
  EXPECT_EQ(db->node_completed_sweep("wrap"), 1);
}

TEST_P(PresenceTest, MinimumAbsenceHoldsBackTheCrossing) {
  db.reset();
  // SetUp has already opened a database with no minimum absence, so it is rebuilt with 600
  // seconds.
  db = std::make_unique<SignalDatabase>(config(), 5.0, 120.0, "", 3, 600.0);
  std::int64_t last = 0;
  // B was last seen 300 s before "now" (the detections carry recent times).
  push(pass_batch({100.0, 200.0}, 1));
  // Pass 6 completes sweep 5, so 200 MHz has missed sweeps 2 to 5, more than the limit of three.
  // With a minimum of 0 that would have logged DISAPPEARED at pass 5; here the absence in seconds
  // is too short.
  for (int p = 2; p <= 6; ++p) push(pass_batch({100.0}, p));
  EXPECT_TRUE(events_since(last).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, IngestTest, ::testing::Values("sqlite", "mysql"), backend_name);
// The derived fixture needs its own instantiation, without which its tests would not run on either
// backend. It does not repeat the tests of IngestTest, because those belong to that suite and not
// to the base class.
INSTANTIATE_TEST_SUITE_P(Backends, PresenceTest, ::testing::Values("sqlite", "mysql"),
                         backend_name);

}  // namespace
}  // namespace quellor::storage
