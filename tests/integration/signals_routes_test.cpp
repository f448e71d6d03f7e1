// GET /api/signals, the CSV and GeoJSON exports and POST /api/signals/reorder over HTTP on both
// backends. Rows are created through the real ingest path; ages and odd values are then set
// directly in the table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "analytics/exports.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "http_client.hpp"
#include "ingest/ingest.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

// The parameter names the database backend, so a TEST_P body runs once per value listed at the end
// of the file. The fixture keeps no state: a test builds its own TestServer from
// on_backend(GetParam()) and seeds the rows it needs.
class SignalsRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so
    // on_backend("mysql") is not reached when no server is there.
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
};

// Calls the ingest code in process, not over HTTP, so seeding does not depend on the routes under
// test.
void ingest_json(server::ServerApp& app, const Json& payload) { ingest::ingest(*app.db, payload); }

// Runs one statement inside a write transaction on the server's own database object. Values go in
// through the ? placeholders, in the order of params.
void exec(server::ServerApp& app, const std::string& sql, const storage::Params& params = {}) {
  app.db->write_txn([&](storage::Connection& c) { c.execute(sql, params); });
}

std::int64_t count_signals(server::ServerApp& app) {
  return app.db->with_conn([](storage::Connection& c) {
    // COUNT(*) yields one row even for an empty table, so rows.at(0) holds.
    return *c.execute("SELECT COUNT(*) AS n FROM signals").rows.at(0).get("n").as_int();
  });
}

// Checks are EXPECT because the ASSERT macros need a void function. After a wrong status the body
// is still parsed, so the recorded failure carries the path and the raw body.
Json get_json(TestServer& s, const std::string& path) {
  auto r = http_request("GET", s.url(path));
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  return Json::parse(r.body);
}

// Keeps the listing order, so comparing the result with an expected vector checks the filter and
// the sort at once.
std::vector<double> freqs(const Json& doc) {
  std::vector<double> out;
  for (const auto& row : doc["signals"]) out.push_back(row["freq_mhz"].get<double>());
  return out;
}

// Returns the keys in iteration order. The expected lists in the tests are not alphabetical, so
// these comparisons rely on Json keeping the key order of the document.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Five signals on two nodes and four bands:
//   100.0   rx-1 -50 ALPHA  ACTIVE  lat/lon        last seen 5 s ago
//   433.92  rx-1 -70 KEYFOB ACTIVE  no position    last seen 1000 s ago
//   1500.0  rx-1 -60 GPS,L1 FADED   no position    5 s ago
//   2400.0  rx-2 -40 WIFI   ACTIVE  lat/lon, alt   5 s ago
//   7000.0  rx-2 -90 FAR    ACTIVE  no position    5 s ago (band "Other")
void seed_five(server::ServerApp& app) {
  // A payload carries one node_id for all its signals, hence one call per node.
  ingest_json(app, Json::parse(R"({"node_id":"rx-1","sweep_id":1,"signals":[
      {"freq_mhz":100.0,"power_db":-50,"match_tag":"ALPHA","signal_type":"FM","lat":48.1,"lon":11.5},
      {"freq_mhz":433.92,"power_db":-70,"match_tag":"KEYFOB"},
      {"freq_mhz":1500.0,"power_db":-60,"match_tag":"GPS,L1","status":"FADED"}]})"));
  ingest_json(app, Json::parse(R"({"node_id":"rx-2","sweep_id":1,"signals":[
      {"freq_mhz":2400.0,"power_db":-40,"match_tag":"WIFI","signal_type":"wifi","lat":48.2,"lon":11.6,"alt":520.5},
      {"freq_mhz":7000.0,"power_db":-90,"match_tag":"FAR"}]})"));
  const double now = now_epoch();
  // There is no WHERE, so this touches all five rows and has to run before the statement that ages
  // 433.92 alone. The two offsets give a pass of 65 - 5 = 60 seconds.
  exec(app, "UPDATE signals SET last_seen_epoch = ?, first_seen_epoch = ?", {now - 5, now - 65});
  // A range is used because 433.92 has no exact binary form, so the match does not hang on how a
  // backend stores or compares it.
  exec(app, "UPDATE signals SET last_seen_epoch = ? WHERE freq_mhz > 433 AND freq_mhz < 434",
       {now - 1000});
}

// Ingests `n` signals on node `node` (every tenth without a position), in payloads of 5000.
void seed_many(server::ServerApp& app, int n, const std::string& node = "bulk") {
  // For n = 12000 this makes payloads of 5000, 5000 and 2000 signals; std::min below cuts the last
  // one short.
  for (int start = 0; start < n; start += 5000) {
    Json payload = {{"node_id", node}, {"sweep_id", 1}, {"signals", Json::array()}};
    for (int i = start; i < std::min(n, start + 5000); ++i) {
      // The 0.01 MHz step gives each signal its own frequency, rising with i. Sorted by frequency,
      // signal i is therefore row i + 1, which the export tests count on.
      Json rec = {{"freq_mhz", 50.0 + i * 0.01}, {"power_db", -60.0 - (i % 30)}};
      // Signals 9, 19, 29 and so on get no lat/lon, which makes rows 10, 20, 30 the ones without a
      // position.
      if (i % 10 != 9) {
        rec["lat"] = 48.0 + i * 1e-5;
        rec["lon"] = 11.0;
      }
      payload["signals"].push_back(rec);
    }
    ingest_json(app, payload);
  }
}

// ---- raw HTTP: chunk framing --------------------------------------------------------------

struct ChunkedResponse {
  // Status line and headers, including the CRLF that ends the last header, so a search for a
  // header with its "\r\n" also works for the last one.
  std::string head;
  // Chunk payloads without their size lines, one entry per chunk. The boundaries are kept because
  // the tests check how the server splits the stream.
  std::vector<std::string> chunks;
  bool terminated = false;  // the zero-length chunk arrived

  std::string body() const {
    std::string b;
    for (const auto& c : chunks) b += c;
    return b;
  }
};

// Decodes the chunk framing by hand, since the tests need to see chunk boundaries and a missing
// end marker. A reply without a complete header block gives an empty result with terminated false;
// a truncated one keeps the chunks that arrived whole.
ChunkedResponse raw_get(int port, const std::string& target) {
  const std::string raw = raw_exchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30000);
  ChunkedResponse r;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  r.head = raw.substr(0, head_end + 2);
  // Skips the full blank-line separator of four bytes, while head above kept the first two of
  // them.
  std::size_t pos = head_end + 4;
  while (pos < raw.size()) {
    const auto line_end = raw.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    // Chunk sizes are hexadecimal: a size line of "7d0" means 2000 bytes. std::stoul throws if the
    // line does not start with a number, which fails the test.
    const std::size_t size = std::stoul(raw.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) {
      // The final chunk must be "0", its CRLF and at once the empty line. A stream cut right after
      // "0\r\n" does not count as terminated, and neither does one with trailer fields.
      r.terminated = raw.compare(line_end, 4, "\r\n\r\n") == 0;
      break;
    }
    // The chunk counts only when its data and the CRLF after it are both present.
    if (line_end + 2 + size + 2 > raw.size()) break;  // cut off
    r.chunks.push_back(raw.substr(line_end + 2, size));
    // For "5\r\nhello\r\n" at position 0, line_end is 1 and the next size line starts at 1 + 2 + 5
    // + 2 = 10.
    pos = line_end + 2 + size + 2;
  }
  return r;
}

// Strict RFC 4180 reader with CRLF record ends; fails the test on any malformed input.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  // A small state machine: field collects the current value, record the finished fields of the
  // current line, records the finished lines. On malformed text it adds a failure and returns an
  // empty list, so the size checks in the callers fail as well.
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  std::size_t i = 0;
  bool quoted_field = false;
  while (i < text.size()) {
    const char c = text[i];
    // Inside quotes, commas, CR and LF are plain data, so this branch has to come before the
    // separator checks.
    if (quoted_field) {
      if (c == '"') {
        // A doubled quote stands for one quote and the field goes on: "say ""hi"", twice" reads as
        // say "hi", twice.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        // The closing quote ends quoting but does not store the field; the comma or CR that
        // follows does that.
        quoted_field = false;
        ++i;
        if (i < text.size() && text[i] != ',' && text[i] != '\r') {
          ADD_FAILURE() << "text after a closing quote at " << i;
          return {};
        }
        continue;
      }
      field += c;
      ++i;
      continue;
    }
    if (c == '"') {
      // A quote may open a field only as its first character; ab"c is rejected.
      if (!field.empty()) {
        ADD_FAILURE() << "quote inside an unquoted field at " << i;
        return {};
      }
      quoted_field = true;
      ++i;
    } else if (c == ',') {
      record.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      field.clear();
      ++i;
    } else if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') {
        ADD_FAILURE() << "CR without LF at " << i;
        return {};
      }
      // The last field of a line is stored even when empty, so "a,\r\n" gives two fields.
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
      i += 2;
    } else if (c == '\n') {
      ADD_FAILURE() << "bare LF at " << i;
      return {};
    } else {
      field += c;
      ++i;
    }
  }
  EXPECT_FALSE(quoted_field) << "unterminated quoted field";
  // Leftover data here means that the text stopped in the middle of a record. A CRLF after the
  // last record leaves both empty.
  EXPECT_TRUE(field.empty() && record.empty()) << "last record without CRLF";
  return records;
}

std::vector<std::string> csv_header() {
  return {analytics::CSV_EXPORT_COLUMNS.begin(), analytics::CSV_EXPORT_COLUMNS.end()};
}

// Looks up the position by name so that the checks survive a reordering of the columns. The name
// must be in CSV_EXPORT_COLUMNS; for an unknown one the result is the column count, one past the
// last valid index.
std::size_t column(const std::string& name) {
  auto it =
      std::find(analytics::CSV_EXPORT_COLUMNS.begin(), analytics::CSV_EXPORT_COLUMNS.end(), name);
  return static_cast<std::size_t>(it - analytics::CSV_EXPORT_COLUMNS.begin());
}

// ---- listing ------------------------------------------------------------------------------

TEST_P(SignalsRoutes, ListingDocumentKeysAndDerivedFigures) {
  TestServer s(on_backend(GetParam()));
  seed_five(s.app());

  Json all = get_json(s, "/api/signals");
  // The comparison is exact in names and order, so a key added to, removed from or moved within
  // the document needs a change here.
  EXPECT_EQ(keys_of(all),
            (std::vector<std::string>{"count", "unlimited", "sort_by", "sort_dir", "secondary_sort",
                                      "node_filter", "active_window_sec", "avg_all_db", "signals",
                                      "signals_by_node", "nodes"}));
  EXPECT_EQ(all["count"], 5);
  EXPECT_EQ(all["unlimited"], false);
  EXPECT_EQ(all["sort_by"], "freq_mhz");
  EXPECT_EQ(all["sort_dir"], "asc");
  EXPECT_EQ(all["secondary_sort"], "power_db");
  EXPECT_EQ(all["node_filter"], "ALL");
  // The default window of 300 seconds is what makes the 5 s old rows RECEIVING and the 1000 s old
  // row PASSED.
  EXPECT_EQ(all["active_window_sec"], 300.0);
  // (-50 - 70 - 60 - 40 - 90) / 5 = -62.
  EXPECT_EQ(all["avg_all_db"], -62.0);
  EXPECT_EQ(freqs(all), (std::vector<double>{100.0, 433.92, 1500.0, 2400.0, 7000.0}));

  const Json& first = all["signals"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"id",
                                                      "sort_order",
                                                      "freq_mhz",
                                                      "freq_bucket",
                                                      "band",
                                                      "subband",
                                                      "power_db",
                                                      "prev_power_db",
                                                      "avg_power_db",
                                                      "peak_power_db",
                                                      "min_power_db",
                                                      "noise_floor_db",
                                                      "snr_db",
                                                      "bandwidth_khz",
                                                      "hits",
                                                      "match_tag",
                                                      "match_ref",
                                                      "match_sim",
                                                      "signal_type",
                                                      "rf_diag",
                                                      "signature_hash",
                                                      "status",
                                                      "node_id",
                                                      "lat",
                                                      "lon",
                                                      "alt",
                                                      "gps_mode",
                                                      "first_seen",
                                                      "last_seen",
                                                      "first_seen_epoch",
                                                      "last_seen_epoch",
                                                      "last_sweep_id",
                                                      "reception_state",
                                                      "age_sec",
                                                      "pass_duration_sec",
                                                      "delta_from_peak_db",
                                                      "delta_from_avg_db",
                                                      "power_step_db",
                                                      "power_trend",
                                                      "row_num",
                                                      "delta_vs_band_db",
                                                      "delta_vs_node_db",
                                                      "delta_vs_all_db"}));
  EXPECT_EQ(first["reception_state"], "RECEIVING");
  // The age is measured when the server answers, some time after seeding, hence the wide
  // tolerance. The pass duration comes from two stored times and gets a narrow one.
  EXPECT_NEAR(first["age_sec"].get<double>(), 5.0, 1.0);
  EXPECT_NEAR(first["pass_duration_sec"].get<double>(), 60.0, 0.11);
  int expected_num = 1;
  for (const auto& row : all["signals"]) EXPECT_EQ(row["row_num"], expected_num++);
  EXPECT_EQ(all["signals"][1]["reception_state"], "PASSED");  // 1000 s old
  EXPECT_EQ(all["signals"][2]["reception_state"], "PASSED");  // faded

  // A node filter narrows the rows, never the averages: 2400 MHz at -40 against the whole
  // table (-62), node rx-2 (-65) and band 2000-6000 (-40).
  Json rx2 = get_json(s, "/api/signals?node_id=%20rx-2%20");
  EXPECT_EQ(rx2["node_filter"], "rx-2");
  EXPECT_EQ(rx2["avg_all_db"], -62.0);
  EXPECT_EQ(freqs(rx2), (std::vector<double>{2400.0, 7000.0}));
  const Json& wifi = rx2["signals"][0];
  EXPECT_EQ(wifi["row_num"], 1);
  // The deltas are the row's power minus the average: -40 + 62 = 22 for the table and -40 + 65 =
  // 25 for the node. The band delta is 0 because the signal is alone in its band.
  EXPECT_EQ(wifi["delta_vs_all_db"], 22.0);
  EXPECT_EQ(wifi["delta_vs_node_db"], 25.0);
  EXPECT_EQ(wifi["delta_vs_band_db"], 0.0);
  EXPECT_EQ(rx2["signals"][1]["delta_vs_band_db"], 0.0);  // alone in "Other"

  // Grouping by node in listing order, and every nodes row in node id order.
  EXPECT_EQ(keys_of(all["signals_by_node"]), (std::vector<std::string>{"rx-1", "rx-2"}));
  EXPECT_EQ(all["signals_by_node"]["rx-1"].size(), 3u);
  EXPECT_EQ(all["signals_by_node"]["rx-2"][1]["freq_mhz"], 7000.0);
  ASSERT_EQ(all["nodes"].size(), 2u);
  EXPECT_EQ(all["nodes"][0]["node_id"], "rx-1");
  EXPECT_EQ(all["nodes"][1]["node_id"], "rx-2");
  EXPECT_EQ(all["nodes"][1]["last_sweep_id"], 1);
  EXPECT_TRUE(all["nodes"][0].contains("last_heartbeat_epoch"));

  // An empty node id is grouped under "node-1".
  exec(s.app(), "UPDATE signals SET node_id = '' WHERE freq_mhz = 7000.0");
  Json regrouped = get_json(s, "/api/signals");
  EXPECT_EQ(keys_of(regrouped["signals_by_node"]),
            (std::vector<std::string>{"rx-1", "rx-2", "node-1"}));
}

TEST_P(SignalsRoutes, ListingFiltersSortsAndHostileInput) {
  TestServer s(on_backend(GetParam()));
  seed_five(s.app());
  // Values that cannot be used are ignored instead of rejected: an unknown band or state gives all
  // five rows, a junk window falls back to the default, an unknown sort column sorts by frequency
  // and a direction other than asc or desc sorts ascending. Both frequency bounds are inclusive,
  // so max_mhz=2400 keeps 2400. In a search, % and _ work as wildcards, while quotes and SQL text
  // are just characters to look for.
  struct Case {
    std::string query;
    // Expected rows in listing order. With sort_by=band descending, 100 comes before 433.92
    // because both share a band and the default secondary order puts the stronger signal first.
    std::vector<double> freqs;
  } cases[] = {
      {"", {100.0, 433.92, 1500.0, 2400.0, 7000.0}},
      {"band=1-1000", {100.0, 433.92}},
      {"band=1000-2000%20MHz", {1500.0}},
      {"band=Other", {100.0, 433.92, 1500.0, 2400.0, 7000.0}},
      {"band=2000-6000%20mhz", {100.0, 433.92, 1500.0, 2400.0, 7000.0}},
      {"state=RECEIVING", {100.0, 2400.0, 7000.0}},
      {"state=receiving&active_window_sec=5000", {100.0, 433.92, 2400.0, 7000.0}},
      {"state=receiving&active_window_sec=junk", {100.0, 2400.0, 7000.0}},
      {"state=PASSED", {433.92, 1500.0}},
      {"state=sometimes", {100.0, 433.92, 1500.0, 2400.0, 7000.0}},
      {"node_id=rx-1", {100.0, 433.92, 1500.0}},
      {"node_id=ALL_SEPARATED", {100.0, 433.92, 1500.0, 2400.0, 7000.0}},
      {"node_id=RX-9", {}},
      {"min_mhz=400&max_mhz=2400", {433.92, 1500.0, 2400.0}},
      {"min_mhz=1000%20MHz", {1500.0, 2400.0, 7000.0}},
      {"min_mhz=abc&max_mhz=", {100.0, 433.92, 1500.0, 2400.0, 7000.0}},
      {"search=%25", {100.0, 433.92, 1500.0, 2400.0, 7000.0}},
      {"search=keyfob", {433.92}},
      {"search=433.9", {433.92}},
      {"search=rx-2", {2400.0, 7000.0}},
      {"search=faded", {1500.0}},
      {"search=1500-1750", {1500.0}},
      {"search=wif_", {2400.0}},
      {"search=%27%3B%20DROP%20TABLE%20signals%3B%20--", {}},
      {"search=x%27%20OR%20%271%27%3D%271", {}},
      {"sort_by=power_db&sort_dir=DESC", {2400.0, 100.0, 1500.0, 433.92, 7000.0}},
      {"sort_by=band&sort_dir=desc", {7000.0, 2400.0, 1500.0, 100.0, 433.92}},
      {"sort_by=node_id&sort_dir=desc&secondary_sort=freq_mhz&secondary_dir=asc",
       {2400.0, 7000.0, 100.0, 433.92, 1500.0}},
      {"sort_by=bogus&sort_dir=desc", {7000.0, 2400.0, 1500.0, 433.92, 100.0}},
      {"sort_by=freq_mhz%3B%20DROP%20TABLE%20signals&sort_dir=desc%3B%20DROP%20TABLE%20signals",
       {100.0, 433.92, 1500.0, 2400.0, 7000.0}},
      {"band=1-1000&state=RECEIVING&node_id=rx-1&search=alp", {100.0}},
  };
  for (const auto& c : cases) {
    Json doc = get_json(s, "/api/signals?" + c.query);
    EXPECT_EQ(freqs(doc), c.freqs) << c.query;
  }
  EXPECT_EQ(count_signals(s.app()), 5) << "hostile input changed the table";

  // Unknown column names are echoed as they were sent even though the sort falls back, while the
  // direction is echoed in lower case.
  Json bogus = get_json(s, "/api/signals?sort_by=bogus&secondary_sort=nope&sort_dir=DeSc");
  EXPECT_EQ(bogus["sort_by"], "bogus");
  EXPECT_EQ(bogus["secondary_sort"], "nope");
  EXPECT_EQ(bogus["sort_dir"], "desc");

  // Equal primary and secondary keys: the id decides.
  Json ties = get_json(s, "/api/signals?sort_by=hits&secondary_sort=match_sim&sort_dir=desc");
  // Each signal was ingested once, so hits is equal throughout. The size is asserted first because
  // the loop indexes up to row 4. Ids rise although sort_dir is desc, so the tie-break does not
  // follow the direction.
  ASSERT_EQ(ties["signals"].size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_LT(ties["signals"][i - 1]["id"].get<std::int64_t>(),
              ties["signals"][i]["id"].get<std::int64_t>());
  }

  // A zero window keeps every signal that is not faded, and none of them counts as receiving.
  Json zero = get_json(s, "/api/signals?state=RECEIVING&active_window_sec=0");
  // The state filter and the derived reception_state differ here on purpose: the filter drops only
  // the FADED 1500 MHz row, and even the 1000 s old signal stays in.
  EXPECT_EQ(freqs(zero), (std::vector<double>{100.0, 433.92, 2400.0, 7000.0}));
  EXPECT_EQ(zero["active_window_sec"], 0.0);
  for (const auto& row : zero["signals"]) EXPECT_EQ(row["reception_state"], "PASSED");
}

TEST_P(SignalsRoutes, ListingLimitsAndGroupingAboveOneBlock) {
  TestServer s(on_backend(GetParam()));
  // One row more than an export block of 2000, which is enough for the listing to leave out the
  // grouping by default.
  seed_many(s.app(), 2001);
  // A limit that is not a number is ignored, and zero or a negative one means unlimited, as does
  // unlimited=yes even next to limit=3. Grouping is present for the small results and, for all
  // 2001 rows, when group_by_node=1 asks for it.
  struct Case {
    std::string query;
    std::size_t count;
    bool unlimited;
    bool grouped;
  } cases[] = {
      {"", 2001, false, false},
      {"group_by_node=1", 2001, false, true},
      {"limit=abc", 2001, false, false},
      {"limit=10", 10, false, true},
      {"limit=0", 2001, true, false},
      {"limit=-3", 2001, true, false},
      {"limit=3&unlimited=yes", 2001, true, false},
      {"limit=3&unlimited=no", 3, false, true},
  };
  for (const auto& c : cases) {
    Json doc = get_json(s, "/api/signals?" + c.query);
    EXPECT_EQ(doc["count"], c.count) << c.query;
    EXPECT_EQ(doc["signals"].size(), c.count) << c.query;
    EXPECT_EQ(doc["unlimited"], c.unlimited) << c.query;
    if (c.grouped) {
      ASSERT_TRUE(doc["signals_by_node"].contains("bulk")) << c.query;
      EXPECT_EQ(doc["signals_by_node"]["bulk"].size(), c.count) << c.query;
    } else {
      // The key stays in the document with an empty object, so a client can tell an omitted
      // grouping without testing for the key.
      EXPECT_EQ(doc["signals_by_node"], Json::object()) << c.query;
    }
    // Rows are numbered from 1 without gaps, so the last row number equals the count.
    EXPECT_EQ(doc["signals"].back()["row_num"], c.count) << c.query;
  }
}

// ---- exports ------------------------------------------------------------------------------

// 4500 rows: one header piece and three blocks (2000, 2000, 500), each one chunk.
TEST_P(SignalsRoutes, ExportsStreamOneChunkPerBlock) {
  TestServer s(on_backend(GetParam()));
  const int n = 4500;
  seed_many(s.app(), n);

  ChunkedResponse csv = raw_get(s.port(), "/api/export/csv");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(csv.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << csv.head;
  EXPECT_NE(csv.head.find("Content-Type: text/csv; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(csv.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(csv.head.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(csv.head.find("Content-Disposition: attachment; filename=\"quellor_v2_8_export.csv\""),
            std::string::npos);
  // A chunked response must not announce a length, and the server cannot know it before the last
  // block has been read.
  EXPECT_EQ(csv.head.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(csv.terminated);
  ASSERT_EQ(csv.chunks.size(), 4u);
  const auto records = parse_csv(csv.body());
  ASSERT_EQ(records.size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(records[0], csv_header());
  // Chunks are parsed on their own here: this passes only if a block ends exactly on a record
  // boundary.
  EXPECT_EQ(parse_csv(csv.chunks[1]).size(), 2000u);
  EXPECT_EQ(parse_csv(csv.chunks[3]).size(), 500u);
  for (int i = 1; i <= n; ++i) {
    // ASSERT stops at the first bad row; EXPECT could print thousands of failures.
    ASSERT_EQ(records[i].size(), 35u) << i;
    ASSERT_EQ(records[i][column("row_num")], std::to_string(i));
  }
  EXPECT_EQ(records[1][column("freq_mhz")], "50.0");
  EXPECT_EQ(records[10][column("lat")], "");  // no position: an empty field
  EXPECT_EQ(records[n][column("node_id")], "bulk");

  ChunkedResponse geo = raw_get(s.port(), "/api/export/geojson?limit=0");
  EXPECT_NE(geo.head.find("Content-Type: application/geo+json; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_NE(geo.head.find("filename=\"quellor_v2_8_export.geojson\""), std::string::npos);
  EXPECT_TRUE(geo.terminated);
  // The opening piece, three blocks and the closing piece make five chunks. The limit=0 in the
  // request asks for all rows.
  ASSERT_EQ(geo.chunks.size(), 5u);
  EXPECT_EQ(geo.chunks.front(), R"({"type":"FeatureCollection","features":[)");
  EXPECT_EQ(geo.chunks[2].front(), ',');  // features continue across chunks
  EXPECT_EQ(geo.chunks.back(), "]}");
  const Json fc = Json::parse(geo.body());
  // 4500 - 450 = 4050 features, since a tenth of the rows have no position.
  ASSERT_EQ(fc["features"].size(), static_cast<std::size_t>(n - n / 10));
  // Feature 8 is row 9 and feature 9 is row 11: row_num counts listing rows, including those that
  // are left out of the GeoJSON.
  EXPECT_EQ(fc["features"][8]["properties"]["row_num"], 9);
  EXPECT_EQ(fc["features"][9]["properties"]["row_num"], 11);  // row 10 has no position
  // Row 4500 comes from i = 4499, which has no position, so the last feature is row 4499.
  EXPECT_EQ(fc["features"].back()["properties"]["row_num"], n - 1);

  // A positive limit cuts the stream.
  ChunkedResponse limited = raw_get(s.port(), "/api/export/csv?limit=2001");
  // 2001 data rows and the header. They arrive as the header piece, a block of 2000 and a block of
  // 1.
  EXPECT_EQ(parse_csv(limited.body()).size(), 2002u);
  EXPECT_EQ(limited.chunks.size(), 3u);
}

TEST_P(SignalsRoutes, CsvLatestSweepFileNamesAndDialect) {
  TestServer s(on_backend(GetParam()));
  // Sweep 1 hears A (101 MHz) and B (102 MHz); sweep 2 hears only A. A is then made old.
  ingest_json(s.app(), Json::parse(R"({"node_id":"rx-1","sweep_id":1,"signals":[
      {"freq_mhz":101.0,"power_db":-50,"match_tag":"say \"hi\", twice"},
      {"freq_mhz":102.0,"power_db":-55}]})"));
  ingest_json(s.app(), Json::parse(R"({"node_id":"rx-1","sweep_id":2,"signals":[
      {"freq_mhz":101.0,"power_db":-52,"match_tag":"say \"hi\", twice"}]})"));
  // Makes A too old for the active window, though it is the signal heard in the newest sweep. B is
  // the reverse: recent, but from the older sweep.
  exec(s.app(), "UPDATE signals SET last_seen_epoch = ? WHERE freq_mhz = 101.0",
       {now_epoch() - 10000});

  // With state=RECEIVING, latest_sweep picks by sweep instead of age, so A is listed and B is not;
  // without it the result flips to B. For ALL and PASSED the sweep mode has no effect. The file
  // name follows the state, in either letter case.
  struct Case {
    std::string query;
    std::string file_name;
    // Kept as text to pin the number format as well: 101 MHz has to appear as "101.0".
    std::vector<std::string> freqs;
  } cases[] = {
      {"state=RECEIVING&sweep_mode=latest_sweep", "quellor_v2_8_active_now.csv", {"101.0"}},
      {"state=receiving&sweep_mode=LATEST_SWEEP", "quellor_v2_8_active_now.csv", {"101.0"}},
      {"state=RECEIVING", "quellor_v2_8_active_now.csv", {"102.0"}},
      {"state=ALL&sweep_mode=latest_sweep", "quellor_v2_8_export.csv", {"101.0", "102.0"}},
      {"state=PASSED&sweep_mode=latest_sweep", "quellor_v2_8_export.csv", {"101.0"}},
      {"", "quellor_v2_8_export.csv", {"101.0", "102.0"}},
      {"sort_by=power_db&sort_dir=asc", "quellor_v2_8_export.csv", {"102.0", "101.0"}},
  };
  for (const auto& c : cases) {
    auto r = http_request("GET", s.url("/api/export/csv?" + c.query));
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"" + c.file_name + "\"")
        << c.query;
    const auto records = parse_csv(r.body);
    // The size must be right before the loop indexes into records.
    ASSERT_EQ(records.size(), c.freqs.size() + 1) << c.query;
    for (std::size_t i = 0; i < c.freqs.size(); ++i) {
      EXPECT_EQ(records[i + 1][column("freq_mhz")], c.freqs[i]) << c.query;
    }
  }

  auto r = http_request("GET", s.url("/api/export/csv?search=twice"));
  // Looks at the raw bytes, so the quoting is checked apart from parse_csv: the field is wrapped
  // in quotes and the inner quotes are doubled.
  EXPECT_NE(r.body.find(",\"say \"\"hi\"\", twice\","), std::string::npos) << r.body;
  const auto records = parse_csv(r.body);
  ASSERT_EQ(records.size(), 2u);
  const auto& row = records[1];
  EXPECT_EQ(row[column("match_tag")], "say \"hi\", twice");
  EXPECT_EQ(row[column("reception_state")], "PASSED");
  EXPECT_EQ(row[column("power_db")], "-52.0");
  // The second ingest moved -50 to prev_power_db, so the step is -52 + 50 = -2 and the trend is
  // LOWERING.
  EXPECT_EQ(row[column("prev_power_db")], "-50.0");
  EXPECT_EQ(row[column("power_step_db")], "-2.0");
  EXPECT_EQ(row[column("power_trend")], "LOWERING");
  EXPECT_EQ(row[column("delta_vs_all_db")], "1.5");  // -52 against (-52 - 55) / 2
  // Missing values differ by column: a signal sent without a position has an empty lat, but its
  // alt is written as 0.0.
  EXPECT_EQ(row[column("lat")], "");
  EXPECT_EQ(row[column("alt")], "0.0");
  EXPECT_EQ(row[column("hits")], "2");
}

TEST_P(SignalsRoutes, GeoJsonSkipsRowsWithoutPositionAndDefaultsAltitude) {
  TestServer s(on_backend(GetParam()));
  seed_five(s.app());
  // Ingest fills in 0.0 for a missing altitude, so NULL has to be set by hand. Only then can the
  // test tell the 0.0 placed in the coordinates from the null that stays in the properties.
  exec(s.app(), "UPDATE signals SET alt = NULL WHERE freq_mhz = 100.0");
  auto r = http_request("GET", s.url("/api/export/geojson?sort_by=freq_mhz"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/geo+json; charset=utf-8");
  // The prefix stops at "id": because the id depends on the database. It pins the compact form and
  // the coordinate order lon, lat, alt.
  EXPECT_EQ(
      r.body.rfind(
          R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[11.5,48.1,0.0]},"properties":{"id":)",
          0),
      0u)
      << r.body.substr(0, 200);
  const Json fc = Json::parse(r.body);
  ASSERT_EQ(fc["features"].size(), 2u);
  EXPECT_EQ(fc["features"][0]["properties"]["row_num"], 1);
  EXPECT_TRUE(fc["features"][0]["properties"]["alt"].is_null());
  EXPECT_EQ(fc["features"][1]["geometry"]["coordinates"], Json::parse("[11.6, 48.2, 520.5]"));
  EXPECT_EQ(fc["features"][1]["properties"]["row_num"], 4);  // rows 2 and 3 have no position
  EXPECT_EQ(fc["features"][1]["properties"]["delta_vs_all_db"], 22.0);

  // With no matching rows the opening and closing pieces still form a valid empty collection.
  auto none = http_request("GET", s.url("/api/export/geojson?node_id=nobody"));
  EXPECT_EQ(none.body, R"({"type":"FeatureCollection","features":[]})");
}

TEST_P(SignalsRoutes, ExportDatabaseErrorCutsTheTransfer) {
  TestServer s(on_backend(GetParam()));
  seed_five(s.app());
  // Without the table, the export query fails once the request is being handled.
  exec(s.app(), "DROP TABLE signals");
  for (const std::string path : {"/api/export/csv", "/api/export/geojson"}) {
    ChunkedResponse r = raw_get(s.port(), path);
    // The status is 200 because the headers have gone out before the query fails. The missing
    // zero-length chunk is then the sign by which a client can tell that the export is incomplete.
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << ": " << r.head;
    EXPECT_FALSE(r.terminated) << path;
    EXPECT_LE(r.chunks.size(), 1u) << path;  // at most the opening piece
  }
  const auto errors = s.app().err_tracker->recent();
  // Two requests gave two errors, listed newest first: geojson was requested second and stands at
  // index 0. They are recorded as 500 although the client saw 200.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].status, 500);
  EXPECT_EQ(errors[0].path, "/api/export/geojson");
  EXPECT_EQ(errors[1].path, "/api/export/csv");

  // The listing answers a plain 500 document.
  auto listing = http_request("GET", s.url("/api/signals"));
  EXPECT_EQ(listing.status, 500);
  EXPECT_EQ(Json::parse(listing.body)["ok"], false);
}

// A client that goes away mid-export: the export ends quietly and its connection returns to the
// pool, idle and usable.
TEST_P(SignalsRoutes, ExportClientDisconnectReturnsTheConnection) {
  TestServer s(on_backend(GetParam()));
  // The export has to be larger than the socket buffers on both sides, or the server could finish
  // writing before the client disconnects.
  seed_many(s.app(), 12000);
  auto& db = *s.app().db;
  const int open_before = db.open_pool_connections();
  // All pooled connections must be idle at the start, so that a lower idle count later can be put
  // down to the export.
  ASSERT_EQ(db.idle_pool_connections(), static_cast<std::size_t>(open_before));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The small receive buffer is set before connect so that it already limits the window the
  // connection starts with. The kernel may round the value.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /api/export/geojson HTTP/1.1\r\nHost: x\r\n\r\n";
  // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
  // end the test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[2048];
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10000), 0);
  // One read of at most 2048 bytes proves that the response has started. Nothing is read after it,
  // so the buffers fill up and the server's writes stall.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  // The export now holds a pooled connection, stalled on our tiny receive window.
  bool held = false;
  // Waits up to 500 x 10 ms = 5 seconds for the export to show up as a connection that is open but
  // not idle.
  for (int i = 0; i < 500 && !held; ++i) {
    held = db.idle_pool_connections() < static_cast<std::size_t>(db.open_pool_connections());
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held) << "the export is not holding a connection";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The second look after 200 ms shows that the export is really stalled and was not just seen in
  // passing.
  ASSERT_LT(db.idle_pool_connections(), static_cast<std::size_t>(db.open_pool_connections()))
      << "the export finished before the client went away";
  // Linger switched on with a timeout of 0 makes close() drop the connection with a reset, so the
  // server's pending write fails.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);  // reset, not a polite close
  ::close(fd);

  bool back = false;
  for (int i = 0; i < 1000 && !back; ++i) {
    // Both counts must return to their starting values: idle alone would not notice an extra
    // connection, and open alone would not notice one still in use.
    back = db.idle_pool_connections() == static_cast<std::size_t>(open_before) &&
           db.open_pool_connections() == open_before;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(back) << "open " << db.open_pool_connections() << ", idle "
                    << db.idle_pool_connections() << ", before " << open_before;
  EXPECT_TRUE(s.app().err_tracker->recent().empty()) << "a disconnect is not an error";
  // One more request through the same pool shows that it still serves queries.
  Json after = get_json(s, "/api/signals?limit=1");
  EXPECT_EQ(after["count"], 1);
}

// ---- reorder ------------------------------------------------------------------------------

std::vector<std::int64_t> ids_by_manual_order(TestServer& s) {
  // The secondary sort by id settles equal sort_order values, so the result is the same on both
  // backends.
  Json doc = get_json(s, "/api/signals?sort_by=sort_order&secondary_sort=id&secondary_dir=asc");
  std::vector<std::int64_t> ids;
  for (const auto& row : doc["signals"]) ids.push_back(row["id"].get<std::int64_t>());
  return ids;
}

std::vector<std::int64_t> sort_orders(TestServer& s) {
  // Uses the same query as ids_by_manual_order, so the two results line up position by position.
  Json doc = get_json(s, "/api/signals?sort_by=sort_order&secondary_sort=id&secondary_dir=asc");
  std::vector<std::int64_t> out;
  for (const auto& row : doc["signals"]) out.push_back(row["sort_order"].get<std::int64_t>());
  return out;
}

TEST_P(SignalsRoutes, ReorderByOrderedIds) {
  TestServer s(on_backend(GetParam()));
  seed_five(s.app());
  const auto ids = ids_by_manual_order(s);  // a b c d e
  // Subscribed before the request, so the event cannot be missed, and the queue sees nothing from
  // before this point.
  auto q = s.app().broker->subscribe();
  const auto v0 = s.app().db->db_version();

  // Mixes the accepted forms: a plain integer, a number in a string, a fraction that is cut to its
  // integer part (4.9 means 4) and an id that does not exist.
  const std::string body = "{\"ordered_ids\": [" + std::to_string(ids[4]) + ", \"" +
                           std::to_string(ids[2]) + "\", " + std::to_string(ids[3]) +
                           ".9, 999999]}";
  auto r = http_request("POST", s.url("/api/signals/reorder"), body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The count is that of the submitted ids: the unknown 999999 is included although it changes no
  // row.
  EXPECT_EQ(r.body, R"({"ok":true,"reordered":4})");
  // The whole list is written as one change, so the version rises by one and not by one per row.
  EXPECT_EQ(s.app().db->db_version(), v0 + 1);
  auto ev = q->pop(0.2);  // immediate, not coalesced
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev,
            "event: update\ndata: {\"type\": \"reorder\", \"ok\": true, \"reordered\": 4}\n\n");

  // e=1, c=2, d=3; the unnamed a and b keep their numbers, then the id decides.
  Json doc = get_json(s, "/api/signals?sort_by=id");
  // Maps id to sort_order and is kept as the reference for the check after the rejected requests.
  std::map<std::int64_t, std::int64_t> order;
  for (const auto& row : doc["signals"]) {
    order[row["id"].get<std::int64_t>()] = row["sort_order"].get<std::int64_t>();
  }
  EXPECT_EQ(order[ids[4]], 1);
  EXPECT_EQ(order[ids[2]], 2);
  EXPECT_EQ(order[ids[3]], 3);

  // Any element that is not an integer: 400, nothing changes, no event, no new version.
  for (const std::string bad : {R"({"ordered_ids": ["a"]})", R"({"ordered_ids": [1, null]})",
                                R"({"ordered_ids": [2, "1.5"]})", R"({"ordered_ids": [[1]]})",
                                R"({"ordered_ids": [1e30]})"}) {
    auto b = http_request("POST", s.url("/api/signals/reorder"), bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(Json::parse(b.body)["error"].get<std::string>().rfind(
                  "ordered_ids must contain integers: ", 0),
              0u)
        << b.body;
  }
  EXPECT_EQ(s.app().db->db_version(), v0 + 1);
  // Waits the full 0.2 seconds, so an event sent slightly late would still be caught.
  EXPECT_FALSE(q->pop(0.2).has_value());
  Json same = get_json(s, "/api/signals?sort_by=id");
  ASSERT_EQ(same["signals"].size(), 5u);
  for (const auto& row : same["signals"]) {
    EXPECT_EQ(order[row["id"].get<std::int64_t>()], row["sort_order"].get<std::int64_t>());
  }
}

TEST_P(SignalsRoutes, ReorderMovesRenumberDensely) {
  TestServer s(on_backend(GetParam()));
  seed_five(s.app());
  auto ids = ids_by_manual_order(s);
  ASSERT_EQ(ids.size(), 5u);
  // Sorts by id, so that a to e are in id order whatever the order was before. The updates below
  // rely on this, because their ties are settled by id.
  std::sort(ids.begin(), ids.end());
  // Sparse, duplicated numbers: the (sort_order, id) order is still a b c d e.
  exec(s.app(), "UPDATE signals SET sort_order = 10 WHERE id IN (?, ?)", {ids[0], ids[1]});
  exec(s.app(), "UPDATE signals SET sort_order = 40 WHERE id IN (?, ?, ?)",
       {ids[2], ids[3], ids[4]});
  const auto a = ids[0], b = ids[1], c = ids[2], d = ids[3], e = ids[4];

  // The steps build on each other: an expected order is the previous one with a single move
  // applied. From a c d b e, moving e to the top gives e a c d b, and moving it to the bottom
  // restores a c d b e.
  struct Step {
    std::int64_t id;
    std::string direction;
    std::vector<std::int64_t> order;
  } steps[] = {
      {a, "up", {a, b, c, d, e}},  // first: nothing moves, numbers become 1..5
      {e, "DOWN", {a, b, c, d, e}}, {c, "up", {a, c, b, d, e}},     {b, "down", {a, c, d, b, e}},
      {e, "top", {e, a, c, d, b}},  {e, "bottom", {a, c, d, b, e}}, {c, "Top", {c, a, d, b, e}},
  };
  auto q = s.app().broker->subscribe();
  for (const auto& st : steps) {
    // Read anew for each step, because the step before has raised the version.
    const auto v = s.app().db->db_version();
    auto r = http_request(
        "POST", s.url("/api/signals/reorder"),
        "{\"id\": " + std::to_string(st.id) + ", \"direction\": \"" + st.direction + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string lower = st.direction;
    // Directions are accepted in any letter case but echoed in lower case.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(r.body,
              "{\"ok\":true,\"id\":" + std::to_string(st.id) + ",\"direction\":\"" + lower + "\"}");
    EXPECT_EQ(ids_by_manual_order(s), st.order) << st.direction << " " << st.id;
    // The numbers must be 1 to 5 after each step, whatever gaps or duplicates there were before.
    EXPECT_EQ(sort_orders(s), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // A move that changes nothing, such as e down from the last place, still raises the version
    // and sends an event.
    EXPECT_EQ(s.app().db->db_version(), v + 1);
    auto ev = q->pop(0.2);
    ASSERT_TRUE(ev.has_value());
    EXPECT_NE(ev->find("\"type\": \"reorder\", \"ok\": true, \"id\": " + std::to_string(st.id)),
              std::string::npos)
        << *ev;
  }

  const std::string usage =
      "Provide 'ordered_ids' or {'id': int, 'direction': 'up'|'down'|'top'|'bottom'}.";
  // Ids must be positive. An ordered_ids that is not a list is passed over, and the request is
  // then judged by its id and direction, where "x" fails. A number in a string is a valid id, so
  // "999998" gets as far as the lookup and is reported as not found.
  struct Bad {
    std::string body;
    std::string error;
  } bad[] = {
      {R"({})", usage},
      {R"({"id": 0, "direction": "up"})", usage},
      {R"({"id": -4, "direction": "up"})", usage},
      {"{\"id\": " + std::to_string(a) + ", \"direction\": \"left\"}", usage},
      {"{\"id\": " + std::to_string(a) + "}", usage},
      {R"({"ordered_ids": "1,2", "id": "x", "direction": "up"})", usage},
      {R"({"id": 999999, "direction": "up"})", "Signal id 999999 not found."},
      {R"({"id": "999998", "direction": "top"})", "Signal id 999998 not found."},
      {R"([1, 2])", "JSON request body must be an object."},
  };
  const auto v = s.app().db->db_version();
  for (const auto& x : bad) {
    auto r = http_request("POST", s.url("/api/signals/reorder"), x.body);
    EXPECT_EQ(r.status, 400) << x.body;
    // Compares the whole document, so an extra field in the error answer would fail too.
    EXPECT_EQ(Json::parse(r.body), Json({{"ok", false}, {"error", x.error}})) << x.body;
  }
  EXPECT_EQ(s.app().db->db_version(), v);
  // Still the order left by the last step, so none of the rejected requests moved a row.
  EXPECT_EQ(ids_by_manual_order(s), (std::vector<std::int64_t>{c, a, d, b, e}));
}

// The parameter itself becomes the test name suffix, as in
// Backends/SignalsRoutes.ReorderByOrderedIds/sqlite. gtest allows only letters, digits and
// underscores there, which limits the names a new backend can have.
INSTANTIATE_TEST_SUITE_P(Backends, SignalsRoutes, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
