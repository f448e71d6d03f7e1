// Ingest payload shapes, batch-level keys, the node object and normalization of a whole batch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "ingest/payload.hpp"

namespace quellor::ingest {
namespace {

// Checks how a JSON body becomes an IngestPayload and then a list of normalized records. The table
// tests parse a literal, hand it to resolve_payload or read_node_report and compare the result
// field by field, with SCOPED_TRACE naming the row that failed. The fixture tests go one step
// further: run() resolves the body and passes it to normalize_payload, whose callback collects the
// records in order. Resolving has to come first, because the batch defaults it finds fill the gaps
// in the records. One test enters through parse_split_json instead, where the records arrive as
// text.
TEST(IngestPayloadTest, Shapes) {
  using S = PayloadShape;
  struct Case {
    const char* json;
    S shape;
    // Only objects count as records: [1, "x", {"freq_mhz": 100}, null] has four elements but gives
    // 1.
    std::size_t records;
    // A 'signals' list sets this even when it is empty, while a bare array needs at least one
    // object in it: "[]" and "[1, [2], null]" both give false.
    bool explicit_list;
    bool has_node;
  };
  // The rows also fix the precedence. A 'signals' list wins over a frequency key beside it, and a
  // frequency key wins over 'signals' that is no list. The presence of a key decides, not its
  // value, so "freq": null still makes a single record and "node_id": null still makes a
  // heartbeat. A node object turns a heartbeat with a node_id into a GPS heartbeat, provided
  // 'signals' is absent or null.
  const Case cases[] = {
      {R"([1, "x", {"freq_mhz": 100}, null])", S::kArray, 1, true, false},
      {"[]", S::kArray, 0, false, false},
      {"[1, [2], null]", S::kArray, 0, false, false},
      {R"({"signals": []})", S::kSignalList, 0, true, false},
      {R"({"signals": [{"freq_mhz": 1}, 5, {"x": 1}], "freq_mhz": 2})", S::kSignalList, 2, true,
       false},
      {R"({"freq_hz": 433920000})", S::kSingleRecord, 1, false, false},
      {R"({"frequency_hz": 100000, "signals": 3})", S::kSingleRecord, 1, false, false},
      {R"({"freq": null, "node_gps": {"lat": 1}})", S::kSingleRecord, 1, false, true},
      {R"({"node_id": "rx-1"})", S::kNodeHeartbeat, 0, false, true},
      {R"({"node_id": null, "signals": 5, "node": "n"})", S::kNodeHeartbeat, 0, false, true},
      {R"({"node_gps": {"lat": 52.1, "lon": 5.2}})", S::kGpsHeartbeat, 0, false, true},
      {R"({"node_id": "rx", "signals": null, "node": {}})", S::kGpsHeartbeat, 0, false, true},
      {"{}", S::kEmpty, 0, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const Json payload = Json::parse(tc.json);
    const IngestPayload p = resolve_payload(payload);
    EXPECT_EQ(p.shape, tc.shape);
    EXPECT_EQ(p.records.size(), tc.records);
    EXPECT_EQ(p.explicit_sweep_list, tc.explicit_list);
    EXPECT_EQ(p.node.has_value(), tc.has_node);
  }
}

// Each rejected body must raise ClientBadRequestError with the exact text. Objects without a
// usable key get one message, and scalars, including null, get the other.
TEST(IngestPayloadTest, RejectedShapesCarryTheirMessages) {
  const std::string object_msg =
      "JSON object must contain 'signals' (list), 'freq_mhz', or 'node_id'.";
  const std::string payload_msg = "JSON payload must be an object or array.";
  struct Case {
    const char* json;
    const std::string& message;
  };
  const Case cases[] = {
      {R"({"hello": 1})", object_msg},
      {R"({"signals": 5, "node": {}})", object_msg},  // a GPS heartbeat needs no signals
      {R"({"node_gps": "52.1,5.2"})", object_msg},    // nor a node that is no object
      {R"({"receiver_id": "rx"})", object_msg},
      {R"("text")", payload_msg},
      {"42", payload_msg},
      {"true", payload_msg},
      {"null", payload_msg},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    try {
      resolve_payload(Json::parse(tc.json));
      // Reached only when nothing was thrown. ADD_FAILURE records the failure without leaving the
      // test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const ClientBadRequestError& e) {
      EXPECT_EQ(e.what(), tc.message);
    }
  }
}

TEST(IngestPayloadTest, BatchKeys) {
  struct Case {
    const char* json;
    // The id is trimmed and looked up in the order node_id, receiver_id, node_name, with "node-1"
    // when none of them gives one. The number 0 gives no id either.
    const char* node_id;
    double offset;
    // Only positive ids survive: 0 and -2 both read as nullopt. sweep_seq stands in when sweep_id
    // is absent, but a sweep_id of 0 still blocks it, so {"sweep_id": 0, "sweep_seq": 5} gives
    // nullopt and not 5.
    std::optional<std::int64_t> sweep_id;
    bool complete;
  };
  // The clock offset may come as text ("12.5") and is not clamped here, as 90000 seconds passes
  // through unchanged; null reads as 0. sweep_complete goes by truthiness, so the number 1 is
  // true.
  const Case cases[] = {
      {"[]", "node-1", 0, std::nullopt, false},
      {R"({"signals": []})", "node-1", 0, std::nullopt, false},
      {R"({"signals": [], "node_id": " rx-1 ", "client_clock_offset_sec": "12.5",
           "sweep_id": 7, "sweep_complete": 1})",
       "rx-1", 12.5, 7, true},
      {R"({"signals": [], "receiver_id": "r", "node_name": "nm"})", "r", 0, std::nullopt, false},
      {R"({"signals": [], "node_name": "nm"})", "nm", 0, std::nullopt, false},
      {R"({"signals": [], "node_id": 0})", "node-1", 0, std::nullopt, false},
      // A key that gives no id passes to the next: an empty id never folds nodes together.
      {R"({"signals": [], "node_id": "", "receiver_id": "rx-2"})", "rx-2", 0, std::nullopt, false},
      {R"({"signals": [], "node_id": " ", "receiver_id": "\t", "node_name": "nm"})", "nm", 0,
       std::nullopt, false},
      {R"({"signals": [], "node_id": null, "receiver_id": "r"})", "r", 0, std::nullopt, false},
      {R"({"signals": [], "node_id": "", "receiver_id": " "})", "node-1", 0, std::nullopt, false},
      {R"({"signals": [], "sweep_seq": "3", "sweep_complete": 0})", "node-1", 0, 3, false},
      {R"({"signals": [], "sweep_id": 0, "sweep_seq": 5})", "node-1", 0, std::nullopt, false},
      {R"({"signals": [], "sweep_id": -2})", "node-1", 0, std::nullopt, false},
      {R"({"signals": [], "client_clock_offset_sec": null})", "node-1", 0, std::nullopt, false},
      {R"({"signals": [], "client_clock_offset_sec": 90000})", "node-1", 90000, std::nullopt,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const Json payload = Json::parse(tc.json);
    const IngestPayload p = resolve_payload(payload);
    EXPECT_EQ(p.node_id, tc.node_id);
    EXPECT_EQ(p.clock_offset_sec, tc.offset);
    EXPECT_EQ(p.sweep_id, tc.sweep_id);
    EXPECT_EQ(p.sweep_complete, tc.complete);
  }
}

TEST(IngestPayloadTest, NodeObject) {
  struct Case {
    const char* json;
    const char* node;  // the node object as compact JSON, in key order
    // Tells whether 'node_gps' or 'node' was present at all, whatever its value. With "node": "n"
    // it is true although no node object results; for a plain heartbeat it is false although the
    // payload itself serves as the node.
    bool has_node_key;
  };
  // 'node_gps' is preferred to 'node', but only if it is an object: the value 5 passes on to
  // 'node'. A node object without its own node_id gets the batch's, appended as the last key,
  // while an own id stays where it stands.
  const Case cases[] = {
      {R"({"node_gps": {"lat": 52.1, "lon": 5.2}})", R"({"lat":52.1,"lon":5.2,"node_id":"node-1"})",
       true},
      {R"({"node_id": "rx", "node_gps": {"node_id": "own", "lat": 1}})",
       R"({"node_id":"own","lat":1})", true},
      {R"({"node_id": "rx", "node_gps": 5, "node": {"lat": 2}, "signals": []})",
       R"({"lat":2,"node_id":"rx"})", true},
      {R"({"node_id": "rx", "node_gps": {"lat": 3}, "node": {"lat": 2}, "signals": []})",
       R"({"lat":3,"node_id":"rx"})", true},
      {R"({"node_id": "rx-1", "status": "idle"})", R"({"node_id":"rx-1","status":"idle"})", false},
      {R"({"signals": [], "node": "n"})", "null", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const Json payload = Json::parse(tc.json);
    const IngestPayload p = resolve_payload(payload);
    // The text "null" stands for a missing node object. Comparing dumps also checks the key order,
    // which a comparison of single fields would miss.
    EXPECT_EQ(p.node ? p.node->dump() : "null", tc.node);
    EXPECT_EQ(p.has_node_key, tc.has_node_key);
  }
}

TEST(IngestPayloadTest, ReadNodeReport) {
  struct Case {
    const char* json;
    const char* id;
    std::optional<double> lat, lon;
    double alt;
    const char* mode;
    const char* status;
  };
  // The alternative names (latitude, longitude, altitude, mode) are read when the short key is
  // absent. A short key that is present but null blocks its alternative, so "lat": null with
  // "latitude": 4 gives no latitude. Ids behave differently: a blank node_id passes on to 'id',
  // then to the batch id. Status is trimmed and upper-cased, and a document that is no object
  // yields the defaults.
  const Case cases[] = {
      {"{}", "batch", std::nullopt, std::nullopt, 0.0, "3D", "ONLINE"},
      {R"({"node_id": " n1 ", "id": "i", "lat": "52.1", "lon": 5.2, "alt": 7,
           "gps_mode": "2D", "status": " degraded "})",
       "n1", 52.1, 5.2, 7.0, "2D", "DEGRADED"},
      {R"({"id": "i", "latitude": 1, "longitude": 2, "altitude": 3, "mode": "NO FIX"})", "i", 1.0,
       2.0, 3.0, "NO FIX", "ONLINE"},
      {R"({"node_id": "", "lat": null, "latitude": 4, "alt": "x", "status": ""})", "batch",
       std::nullopt, std::nullopt, 0.0, "3D", "ONLINE"},
      {R"({"node_id": "  ", "id": " rx-5 "})", "rx-5", std::nullopt, std::nullopt, 0.0, "3D",
       "ONLINE"},
      {"[1]", "batch", std::nullopt, std::nullopt, 0.0, "3D", "ONLINE"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    // The parsed document is a temporary that is gone after this statement, so the report has to
    // own the values compared below.
    const NodeReport r = read_node_report(Json::parse(tc.json), "batch");
    EXPECT_EQ(r.node_id, tc.id);
    EXPECT_EQ(r.lat, tc.lat);
    EXPECT_EQ(r.lon, tc.lon);
    EXPECT_EQ(r.alt, tc.alt);
    EXPECT_EQ(r.gps_mode, tc.mode);
    EXPECT_EQ(r.status, tc.status);
  }
}

// Runs a body through both steps against a fixed clock, so that times in the records can be
// compared exactly.
class IngestBatchTest : public ::testing::Test {
 protected:
  static constexpr double kNow = 1700000000.0;
  // The same instant as kNow, written as ISO text; change both together.
  const std::string now_iso_ = "2023-11-14T22:13:20Z";

  // Leaves the document in payload_ and the records in records_, and returns the counts. The old
  // records are cleared first, because a test may call this several times in a loop.
  NormalizeCounts run(const char* json) {
    payload_ = Json::parse(json);
    const IngestPayload p = resolve_payload(payload_);
    records_.clear();
    return normalize_payload(p, now_iso_, kNow,
                             [this](NormalizedRecord&& r) { records_.push_back(std::move(r)); });
  }

  // A member rather than a local, so a test can resolve the same document again after run()
  // returns.
  Json payload_;
  std::vector<NormalizedRecord> records_;
};

// Records take the batch's node id, clock offset and node position unless they carry their own,
// keep their order, and only objects without a usable frequency count as invalid.
TEST_F(IngestBatchTest, RecordsTakeBatchDefaults) {
  const NormalizeCounts counts = run(R"({
      "node_id": "rx-7", "client_clock_offset_sec": 10,
      "node_gps": {"lat": 52.1, "lon": 5.2, "alt": 4, "mode": "2D"},
      "signals": [{"freq_mhz": 100, "captured_epoch": 1699999900},
                  {"freq_mhz": 0}, "x", 7,
                  {"freq": 200, "node_id": "other", "lat": 1, "client_clock_offset_sec": 0,
                   "captured_epoch": 1699999900}]})");
  EXPECT_EQ(counts.processed, 2);
  EXPECT_EQ(counts.skipped_invalid, 1);
  // ASSERT rather than EXPECT: the indexing below needs both records to exist.
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].freq_mhz, 100.0);
  EXPECT_EQ(records_[0].node_id, "rx-7");
  EXPECT_EQ(records_[0].lat, 52.1);
  EXPECT_EQ(records_[0].lon, 5.2);
  EXPECT_EQ(records_[0].alt, 4.0);
  EXPECT_EQ(records_[0].gps_mode, "2D");
  // The batch offset is added to the capture time: 1699999900 + 10 = 1699999910. The second
  // record's own offset of 0 replaces the 10, so its time stays 1699999900.
  EXPECT_EQ(records_[0].last_seen_epoch, 1699999910.0);
  EXPECT_EQ(records_[1].freq_mhz, 200.0);
  EXPECT_EQ(records_[1].node_id, "other");
  EXPECT_EQ(records_[1].lat, 1.0);
  // Position defaults are filled field by field: this record brings its own lat but no lon, so the
  // two come from different sources.
  EXPECT_EQ(records_[1].lon, 5.2);
  EXPECT_EQ(records_[1].last_seen_epoch, 1699999900.0);
}

// A single-record payload is its own record: its batch keys and its record keys are the same.
TEST_F(IngestBatchTest, SingleRecordPayload) {
  const NormalizeCounts counts =
      run(R"({"freq_mhz": 433.92, "node": {"id": "rx-9", "lat": 3}, "sweep_id": 4, "hits": 2})");
  EXPECT_EQ(counts.processed, 1);
  EXPECT_EQ(counts.skipped_invalid, 0);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].node_id, "node-1");  // a node object is no node id
  // The node object still supplies the position, even though its 'id' is not used for the record.
  EXPECT_EQ(records_[0].lat, 3.0);
  // The batch's sweep_id ends up as the record's last_pass.
  EXPECT_EQ(records_[0].last_pass, 4);
  EXPECT_EQ(records_[0].hits, 2);
  EXPECT_EQ(resolve_payload(payload_).sweep_id, 4);
}

// The bare 1 and "x" are dropped without being counted, while the object with the unreadable
// frequency "abc" counts as invalid. With no batch keys there is no clock offset, so the capture
// time stays as sent.
TEST_F(IngestBatchTest, ArrayPayloadUsesPlainDefaults) {
  const NormalizeCounts counts =
      run(R"([1, "x", {"freq_mhz": 100, "captured_epoch": 1699999900}, {"freq_mhz": "abc"}])");
  EXPECT_EQ(counts.processed, 1);
  EXPECT_EQ(counts.skipped_invalid, 1);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].node_id, "node-1");
  EXPECT_EQ(records_[0].last_seen_epoch, 1699999900.0);
}

// A record's node id comes from the first of its keys that gives one; blanks pass on.
TEST_F(IngestBatchTest, RecordNodeIdSkipsEmptyKeys) {
  // The third record's 'node' is an object and so gives no id, and the "\n" of the fourth is blank
  // once trimmed; both fall back to "rx-batch".
  run(R"({"node_id": "rx-batch", "signals": [
      {"freq_mhz": 1, "node_id": "", "receiver_id": "r2"},
      {"freq_mhz": 2, "node_id": " ", "receiver_id": "", "node": " n3 "},
      {"freq_mhz": 3, "node_id": "", "receiver_id": null, "node": {"id": "x"}},
      {"freq_mhz": 4, "node_id": "\n"}]})");
  std::vector<std::string> ids;
  for (const auto& r : records_) ids.push_back(r.node_id.str());
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(ids, (std::vector<std::string>{"r2", "n3", "rx-batch", "rx-batch"}));
}

// Records left as text by the split parse are parsed one by one; a number a double cannot hold
// reads as the field's default there as anywhere.
TEST_F(IngestBatchTest, RecordTextsReadOverflowingNumbersAsDefaults) {
  for (const std::string text :
       {R"([{"freq_mhz": 1e400, "frequency_hz": 5e8, "power_db": -1e400, "hits": 1e999,
             "captured_epoch": 1e309, "match_tag": 1e400}])",
        R"({"node_id": "rx", "signals": [{"freq_mhz": 1e400, "frequency_hz": 5e8,
             "power_db": -1e400, "hits": 1e999, "captured_epoch": 1e309,
             "match_tag": 1e400}]})"}) {
    SCOPED_TRACE(text);
    // The items are views into text, so text and split must both outlive the normalize_payload
    // call below.
    const SplitJson split = parse_split_json(text, "signals");
    ASSERT_TRUE(split.items.has_value());
    const IngestPayload p = resolve_payload(split.doc, &*split.items);
    ASSERT_EQ(p.record_texts.size(), 1u);
    records_.clear();
    const NormalizeCounts counts = normalize_payload(
        p, now_iso_, kNow, [this](NormalizedRecord&& r) { records_.push_back(std::move(r)); });
    EXPECT_EQ(counts.processed, 1);
    ASSERT_EQ(records_.size(), 1u);
    // The overflowing freq_mhz reads as null and passes on to the next frequency key: 5e8 Hz / 1e6
    // = 500 MHz.
    EXPECT_EQ(records_[0].freq_mhz, 500.0);
    EXPECT_EQ(records_[0].power_db, -85.0);
    EXPECT_EQ(records_[0].hits, 1);
    // Without a readable capture time the record takes the current time.
    EXPECT_EQ(records_[0].last_seen_epoch, kNow);
    EXPECT_EQ(records_[0].match_tag, "NEW");
  }
}

// Frequencies in the wrong place must not create records: 'freq_list' is no frequency key, and a
// freq_mhz inside the node object is not looked at.
TEST_F(IngestBatchTest, HeartbeatsAndEmptyPayloadHaveNoRecords) {
  for (const char* json : {R"({"node_id": "rx-1", "freq_list": [1]})",
                           R"({"node_gps": {"lat": 1, "freq_mhz": 5}})", "{}"}) {
    const NormalizeCounts counts = run(json);
    EXPECT_EQ(counts.processed, 0) << json;
    EXPECT_EQ(counts.skipped_invalid, 0) << json;
    EXPECT_TRUE(records_.empty()) << json;
  }
}

}  // namespace
}  // namespace quellor::ingest
