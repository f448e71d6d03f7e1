// GET /metrics on both backends: the exposition text read by a strict parser, the counters
// against what the server did (ingests, refusals, presence events), the request-duration
// histogram by route, and the signal gauges computed once per database version.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "http_client.hpp"
#include "server/metrics/exposition.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

using Labels = std::map<std::string, std::string>;

// One parsed sample line. The label values are stored with their escapes undone, and the map makes
// comparison independent of the order in which the text lists the labels.
struct Sample {
  std::string name;
  Labels labels;
  double value = 0.0;
};

// One HELP/TYPE block and its samples. `type` stays empty until the TYPE line is read, which is
// how parse_exposition finds a family that has none. `help` keeps its escapes as written.
struct Family {
  std::string help;
  std::string type;
  std::vector<Sample> samples;
};

// Being noreturn, it lets the parsers go straight on after a failed check without an else or a
// dummy return value.
[[noreturn]] void reject(const std::string& why, const std::string& line) {
  throw std::runtime_error(why + ": [" + line + "]");
}

// A colon is allowed in metric names but not in label names, and a digit anywhere but first: `x1`
// passes, `1x` and the empty name fail.
bool metric_name_ok(const std::string& n, bool label) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool alpha =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

double parse_value(const std::string& text, const std::string& line) {
  if (text == "+Inf") return 1.0 / 0.0;
  if (text == "-Inf") return -1.0 / 0.0;
  // strtod would consume nothing here and leave `end` on the terminator, so an empty text would
  // pass the check below as 0.
  if (text.empty()) reject("empty value", line);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text has to be a number: for `1x`, `end` stops at the `x`.
  if (*end != '\0') reject("bad value", line);
  return v;
}

// Moves one index from left to right over the name, the optional label block, one space and the
// value. `m{a="b"} 3` gives name `m`, label `a` = `b` and value 3. Every step tests the index
// against the line's length before reading, so a line cut short is rejected.
Sample parse_sample(const std::string& line) {
  Sample s;
  std::size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  s.name = line.substr(0, i);
  if (!metric_name_ok(s.name, false)) reject("bad metric name", line);
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (true) {
      if (i >= line.size()) reject("unclosed labels", line);
      if (line[i] == '}') {
        ++i;
        break;
      }
      const std::size_t eq = line.find('=', i);
      if (eq == std::string::npos) reject("label without =", line);
      // The key is everything up to the `=`, so a stray comma or space becomes part of it and
      // fails the name check.
      const std::string key = line.substr(i, eq - i);
      if (!metric_name_ok(key, true)) reject("bad label name", line);
      i = eq + 1;
      if (i >= line.size() || line[i] != '"') reject("label value not quoted", line);
      ++i;
      std::string value;
      while (true) {
        if (i >= line.size()) reject("unterminated label value", line);
        // A backslash takes the next character with it, so only an unescaped quote ends the value.
        // Commas, braces and spaces inside the quotes are plain text.
        const char c = line[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= line.size()) reject("dangling escape", line);
          const char e = line[i++];
          if (e == '\\') {
            value += '\\';
          } else if (e == '"') {
            value += '"';
          } else if (e == 'n') {
            value += '\n';
          } else {
            reject("unknown escape", line);
          }
        } else {
          value += c;
        }
      }
      // emplace leaves the map unchanged when the key is already there, and its `second` is then
      // false.
      if (!s.labels.emplace(key, value).second) reject("repeated label", line);
      // A comma right before the closing brace is accepted, because the next turn looks for the
      // brace first.
      if (i < line.size() && line[i] == ',') ++i;
    }
  }
  if (i >= line.size() || line[i] != ' ') reject("no space before the value", line);
  const std::string rest = line.substr(i + 1);
  // The text format allows a timestamp after the value; this parser refuses one, as it does a
  // doubled space.
  if (rest.find(' ') != std::string::npos) reject("unexpected timestamp or text", line);
  s.value = parse_value(rest, line);
  return s;
}

// Checks one histogram family: per label set (without le) the buckets rise in le, their counts
// never fall, the last is le="+Inf" and equals _count, and _sum is present.
void check_histogram(const std::string& name, const Family& f) {
  // The parts of one histogram, gathered from its samples. The buckets are (bound, count) pairs in
  // the order of the text, which the checks below depend on.
  struct Series {
    std::vector<std::pair<double, double>> buckets;
    bool has_sum = false, has_count = false;
    double count = 0;
  };
  std::map<Labels, Series> series;
  for (const Sample& s : f.samples) {
    Labels base = s.labels;
    if (s.name == name + "_bucket") {
      auto le = base.find("le");
      if (le == base.end()) reject("bucket without le", s.name);
      const double bound = parse_value(le->second, s.name);
      // Without `le` the buckets of one histogram share a key with each other and with their _sum
      // and _count. It is erased after the bound is read, since erasing invalidates the iterator.
      base.erase(le);
      series[base].buckets.emplace_back(bound, s.value);
    } else if (s.name == name + "_sum") {
      series[base].has_sum = true;
    } else {
      // parse_exposition admits just three sample names to a histogram family, so what is left
      // here is _count.
      series[base].has_count = true;
      series[base].count = s.value;
    }
  }
  for (const auto& [labels, s] : series) {
    if (s.buckets.empty() || !s.has_sum || !s.has_count) reject("incomplete histogram", name);
    for (std::size_t i = 1; i < s.buckets.size(); ++i) {
      // The negated comparison refuses equal bounds and also NaN, for which any ordering test is
      // false.
      if (!(s.buckets[i].first > s.buckets[i - 1].first)) reject("le not increasing", name);
      if (s.buckets[i].second < s.buckets[i - 1].second) reject("buckets not cumulative", name);
    }
    if (s.buckets.back().first != 1.0 / 0.0) reject("last bucket is not +Inf", name);
    if (s.buckets.back().second != s.count) reject("+Inf bucket differs from _count", name);
  }
}

// Parses the whole text or throws with the offending line.
std::map<std::string, Family> parse_exposition(const std::string& text) {
  // With a line feed at the very end, each search for the end of a line in the loop below finds
  // one, so `end` is a valid position.
  if (text.empty() || text.back() != '\n') reject("text does not end with a line feed", "");
  std::map<std::string, Family> families;
  // `current` is the family named by the last HELP line, and `typed` holds the families whose TYPE
  // line was read. Together they enforce the order HELP, TYPE, samples.
  std::string current;
  std::set<std::string> typed;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("# HELP ", 0) == 0) {
      const std::string rest = line.substr(7);
      const std::string name = rest.substr(0, rest.find(' '));
      if (!metric_name_ok(name, false)) reject("bad family name", line);
      // A family cannot be opened twice, so all its samples have to stand in one block.
      if (families.count(name)) reject("family repeated", line);
      // A HELP line may end after the name. The size test avoids a substr start beyond the end,
      // which would throw std::out_of_range.
      families[name].help = rest.size() > name.size() ? rest.substr(name.size() + 1) : "";
      current = name;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const std::string rest = line.substr(7);
      const std::string name = rest.substr(0, rest.find(' '));
      const std::string type = rest.size() > name.size() ? rest.substr(name.size() + 1) : "";
      // Before the first HELP line `current` is empty, so a TYPE line standing alone fails here,
      // as does a second TYPE for the same family.
      if (name != current || typed.count(name)) reject("TYPE not right after its HELP", line);
      if (type != "counter" && type != "gauge" && type != "histogram") reject("bad type", line);
      if (!families[name].samples.empty()) reject("TYPE after samples", line);
      families[name].type = type;
      typed.insert(name);
    } else if (line.empty() || line[0] == '#') {
      reject("unexpected line", line);
    } else {
      Sample s = parse_sample(line);
      if (current.empty() || !typed.count(current)) reject("sample before HELP/TYPE", line);
      Family& f = families[current];
      // A histogram family `h` takes `h_bucket`, `h_sum` and `h_count` but not a bare `h`; the
      // other types take their own name alone.
      const bool own = f.type == "histogram"
                           ? (s.name == current + "_bucket" || s.name == current + "_sum" ||
                              s.name == current + "_count")
                           : s.name == current;
      if (!own) reject("sample outside its family", line);
      if (f.type == "counter" && s.value < 0) reject("negative counter", line);
      f.samples.push_back(std::move(s));
    }
  }
  // These checks wait for the end of the text: a missing TYPE shows only then, and a histogram can
  // be judged only with its samples complete. A family without samples passes.
  for (const auto& [name, f] : families) {
    if (f.type.empty()) reject("family without TYPE", name);
    if (f.type == "histogram") check_histogram(name, f);
  }
  return families;
}

// The value of the sample `name` with exactly `labels` in `families`, or -1 when absent.
double value_of(const std::map<std::string, Family>& families, const std::string& family,
                const std::string& name, const Labels& labels = {}) {
  auto it = families.find(family);
  if (it == families.end()) return -1;
  for (const Sample& s : it->second.samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return -1;
}
// Shorthand for counters and gauges, whose samples carry the family's own name.
double value_of(const std::map<std::string, Family>& families, const std::string& name,
                const Labels& labels = {}) {
  return value_of(families, name, name, labels);
}

TEST(MetricsExposition, ParserRejectsMalformedText) {
  // Apart from the first, each text breaks one rule and is otherwise well formed, so the throw
  // comes from that rule. In the last one the +Inf bucket holds 2 while _count says 1.
  const char* bad[] = {
      "x 1\n",                                           // no HELP/TYPE
      "# HELP x h\n# TYPE x counter\nx 1",               // no final line feed
      "# HELP x h\n# TYPE x counter\nx{a=\"\\t\"} 1\n",  // unknown escape
      "# HELP x h\n# TYPE x counter\ny 1\n",             // sample of another family
      "# HELP x h\n# TYPE x counter\nx 1\n# HELP x h\n# TYPE x counter\n",  // repeated family
      "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
      "h_sum 0\nh_count 1\n",  // falling buckets
      "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 0\nh_count 1\n",
  };
  for (const char* text : bad) EXPECT_THROW(parse_exposition(text), std::runtime_error) << text;
}

// Label values with a backslash, a quote and a line feed survive escaping; histogram buckets
// are cumulative whatever the order of the observations.
TEST(MetricsExposition, EscapesLabelsAndAccumulatesBuckets) {
  server::metrics::Registry reg;
  // Deliberately out of order. Sorted they are 0.0005, 0.3, 0.3, 20 and 99, which gives cumulative
  // counts of 1 up to 0.001, 3 up to 0.5, 4 up to 30 and 5 in total; the sum is 119.6005.
  for (double s : {20.0, 0.0005, 0.3, 0.3, 99.0}) reg.observe_request("/a\\b\"c\nd", s);
  server::metrics::ExpositionWriter w;
  // A line feed written raw would split the HELP line, and the parser would reject the rest,
  // `newline.`, as a bad metric name.
  w.family("t_seconds", "Help with \\ and\nnewline.", "histogram");
  for (const auto& [route, h] : reg.snapshot().durations) {
    w.histogram("t_seconds", {{"route", route}}, h);
  }
  const auto families = parse_exposition(w.text());
  const Labels labels{{"route", "/a\\b\"c\nd"}};
  EXPECT_EQ(value_of(families, "t_seconds", "t_seconds_count", labels), 5);
  EXPECT_DOUBLE_EQ(value_of(families, "t_seconds", "t_seconds_sum", labels), 119.6005);
  EXPECT_EQ(value_of(families, "t_seconds", "t_seconds_bucket",
                     {{"route", labels.at("route")}, {"le", "0.001"}}),
            1);
  EXPECT_EQ(value_of(families, "t_seconds", "t_seconds_bucket",
                     {{"route", labels.at("route")}, {"le", "0.5"}}),
            3);
  EXPECT_EQ(value_of(families, "t_seconds", "t_seconds_bucket",
                     {{"route", labels.at("route")}, {"le", "30"}}),
            4);
  EXPECT_EQ(value_of(families, "t_seconds", "t_seconds_bucket",
                     {{"route", labels.at("route")}, {"le", "+Inf"}}),
            5);
}

constexpr const char* kPassword = "metrics-s3cret";

// Starts servers with a login password on either backend. The tests send signals with ingest() and
// read the effect back with scrape(), both of which pass creds(); a request without them is
// expected to get 401.
class MetricsRoute : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mysql" && !mysql_available()) GTEST_SKIP() << "no MySQL test server";
  }
  std::unique_ptr<TestServer> start() {
    auto backend = on_backend(GetParam());
    // The backend setter is captured by value and may be empty, as the test before the call shows.
    // The password is set after it, so it stands whatever the setter changes.
    return std::make_unique<TestServer>([backend](server::ServerConfig& c) {
      if (backend) backend(c);
      c.login_password = kPassword;
    });
  }
  static HttpOptions creds() { return HttpOptions{{std::string("X-API-Key: ") + kPassword}}; }
  // A scrape is itself a timed request, so calling this adds to the /metrics count that later
  // scrapes report.
  static std::map<std::string, Family> scrape(TestServer& s) {
    auto r = http_request("GET", s.url("/metrics"), "", creds());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    return parse_exposition(r.body);
  }
  // Sends one pass of `node` holding exactly `freqs`. A signal the node reported before and that
  // is left out now is missing from this pass, which is what the presence test builds on.
  static void ingest(TestServer& s, const std::string& node, int pass,
                     const std::vector<double>& freqs) {
    Json sigs = Json::array();
    for (double f : freqs)
      sigs.push_back({{"freq_mhz", f}, {"power_db", -60.0}, {"last_pass", pass}});
    auto r = http_request("POST", s.url("/api/ingest"),
                          Json{{"node_id", node}, {"signals", sigs}}.dump(), creds());
    // ASSERT leaves this helper only; the calling test goes on after a failure.
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_P(MetricsRoute, CountersAndGaugesFollowIngests) {
  auto s = start();
  EXPECT_EQ(http_request("GET", s->url("/metrics")).status, 401);
  // The bearer form a scraper's authorization setting sends.
  EXPECT_EQ(http_request("GET", s->url("/metrics"), "",
                         HttpOptions{{std::string("Authorization: Bearer ") + kPassword}})
                .status,
            200);
  const auto before = scrape(*s);
  for (const char* family :
       {"quellor_ingest_requests_total", "quellor_ingest_records_total", "quellor_signals",
        "quellor_nodes", "quellor_presence_events_total", "quellor_http_request_duration_seconds",
        "quellor_db_version", "quellor_process_resident_memory_bytes",
        "quellor_alerts_dropped_total"}) {
    EXPECT_EQ(before.count(family), 1u) << family;
  }
  // value_of gives -1 for an absent sample, so a 0 here also proves that the counter is exported
  // before the first ingest.
  EXPECT_EQ(value_of(before, "quellor_ingest_records_total"), 0);
  EXPECT_EQ(value_of(before, "quellor_alerts_dropped_total"), 0);
  EXPECT_GT(value_of(before, "quellor_process_resident_memory_bytes"), 0);

  for (int call = 0; call < 3; ++call) {
    std::vector<double> freqs;
    // The calls cover 100 to 109, 110 to 119 and 120 to 129 MHz: 30 different signals. The first
    // ten miss passes 2 and 3 and are still expected to count as receiving.
    for (int i = 0; i < 10; ++i) freqs.push_back(100.0 + call * 10 + i);
    ingest(*s, "rx-1", call + 1, freqs);
  }
  const auto after = scrape(*s);
  EXPECT_EQ(value_of(after, "quellor_ingest_records_total"), 30);
  EXPECT_EQ(value_of(after, "quellor_signals", {{"state", "receiving"}}), 30);
  EXPECT_EQ(value_of(after, "quellor_signals", {{"state", "passed"}}), 0);
  EXPECT_EQ(value_of(after, "quellor_nodes", {{"state", "online"}}), 1);
  EXPECT_EQ(value_of(after, "quellor_nodes", {{"state", "offline"}}), 0);
  EXPECT_EQ(value_of(after, "quellor_db_version"), s->app().db->db_version());
}

// Every answered request is timed under its route table path, refusals included; ingest calls
// count under their final status.
TEST_P(MetricsRoute, RequestsCountedByStatusAndRoute) {
  auto s = start();
  EXPECT_EQ(http_request("GET", s->url("/metrics")).status, 401);
  scrape(*s);
  // These three, the 401 and the 400 below make the 5 timed requests of /api/ingest.
  for (int call = 0; call < 3; ++call) ingest(*s, "rx-1", call + 1, {100.0 + call});
  EXPECT_EQ(http_request("POST", s->url("/api/ingest"), "{}").status, 401);
  EXPECT_EQ(http_request("POST", s->url("/api/ingest"), "{not json", creds()).status, 400);
  // With the two raw exchanges below, this makes the 3 requests counted as `unmatched`.
  EXPECT_EQ(http_request("GET", s->url("/api/no-such-route?x=1"), "", creds()).status, 404);
  EXPECT_EQ(http_request("GET", s->url("/api/health?full=1"), "", creds()).status, 200);
  // Heads refused before any route is looked up count as unmatched too.
  EXPECT_EQ(raw_exchange(s->port(), "GARBAGE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(
      raw_exchange(s->port(), "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n")
          .rfind("HTTP/1.1 431", 0),
      0u);

  // A request is counted just after its answer went out, so the client may be a moment ahead:
  // scrape until the last request shows.
  const std::string req = "quellor_ingest_requests_total";
  const std::string h = "quellor_http_request_duration_seconds";
  auto settled = [&](const std::map<std::string, Family>& f) {
    return value_of(f, h, h + "_count", {{"route", "/api/health"}}) == 1 &&
           value_of(f, h, h + "_count", {{"route", "/api/ingest"}}) == 5 &&
           value_of(f, h, h + "_count", {{"route", "unmatched"}}) == 3;
  };
  auto m = scrape(*s);
  // Gives up after 100 tries of 20 ms plus the scrapes, about two seconds at least; the
  // expectations below then show which count is wrong.
  for (int i = 0; i < 100 && !settled(m); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m = scrape(*s);
  }
  EXPECT_EQ(value_of(m, req, {{"status", "200"}}), 3);
  EXPECT_EQ(value_of(m, req, {{"status", "401"}}), 1);
  EXPECT_EQ(value_of(m, req, {{"status", "400"}}), 1);
  // One sample for each status that occurred, and none for a status that did not.
  EXPECT_EQ(m.at(req).samples.size(), 3u);
  // The earlier scrapes (the refused one too) are in; the one being answered is not yet.
  EXPECT_EQ(value_of(m, h, h + "_count", {{"route", "/api/ingest"}}), 5);
  // A lower bound, because the number of scrapes depends on how often the loop above ran.
  EXPECT_GE(value_of(m, h, h + "_count", {{"route", "/metrics"}}), 2);
  EXPECT_EQ(value_of(m, h, h + "_count", {{"route", "/api/health"}}), 1);
  EXPECT_EQ(value_of(m, h, h + "_count", {{"route", "unmatched"}}), 3);
  // The exact set shows that neither the unknown path nor the query strings become label values,
  // so clients cannot add series at will.
  std::set<std::string> routes;
  for (const Sample& sample : m.at(h).samples) routes.insert(sample.labels.at("route"));
  EXPECT_EQ(routes, (std::set<std::string>{"/api/health", "/api/ingest", "/metrics", "unmatched"}));
}

TEST_P(MetricsRoute, SignalGaugesScanOncePerDatabaseVersion) {
  auto s = start();
  ingest(*s, "rx-1", 1, {100.0, 200.0});
  auto& reg = *s->app().ctx->metrics;
  scrape(*s);
  // Read after a first scrape, so the scan for the current version is already in `runs` and the
  // next two scrapes must add none.
  const auto runs = reg.signal_count_runs();
  scrape(*s);
  const auto same = scrape(*s);
  EXPECT_EQ(reg.signal_count_runs(), runs);
  EXPECT_EQ(value_of(same, "quellor_signals", {{"state", "receiving"}}), 2);

  // A signal marked passed by a direct write with a new version is counted once more.
  s->app().db->write_txn([](storage::Connection& c) {
    // Comparing for equality works because 200.0 has an exact binary form.
    c.execute("UPDATE signals SET status = 'PASSED' WHERE freq_mhz = 200.0");
  });
  s->app().db->bump_db_version();
  const auto changed = scrape(*s);
  // Exactly one more scan for the new version. The two signals now split into one receiving and
  // one passed.
  EXPECT_EQ(reg.signal_count_runs(), runs + 1);
  EXPECT_EQ(value_of(changed, "quellor_signals", {{"state", "receiving"}}), 1);
  EXPECT_EQ(value_of(changed, "quellor_signals", {{"state", "passed"}}), 1);
}

TEST_P(MetricsRoute, PresenceEventsCountDisappearanceAndReturn) {
  auto s = start();
  const std::string p = "quellor_presence_events_total";
  ingest(*s, "rx-1", 1, {100.0, 200.0});
  // The node keeps reporting 100 MHz, so 200 MHz is absent from passes 2 to 5 while the node
  // itself stays active. Four missed passes make one event, not four.
  for (int pass = 2; pass <= 5; ++pass) ingest(*s, "rx-1", pass, {100.0});  // 200 MHz gone
  auto m = scrape(*s);
  EXPECT_EQ(value_of(m, p, {{"type", "disappeared"}}), 1);
  EXPECT_EQ(value_of(m, p, {{"type", "returned"}}), 0);
  ingest(*s, "rx-1", 6, {100.0, 200.0});  // back
  m = scrape(*s);
  // The return adds an event of its own and leaves the disappearance counted, so the table holds 2
  // rows.
  EXPECT_EQ(value_of(m, p, {{"type", "disappeared"}}), 1);
  EXPECT_EQ(value_of(m, p, {{"type", "returned"}}), 1);
  // The counters agree with the stored events.
  const auto stored = s->app().db->with_conn([](storage::Connection& c) {
    return c.execute("SELECT COUNT(*) FROM signal_presence_events").rows.at(0)[0].as_int().value();
  });
  EXPECT_EQ(stored, 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, MetricsRoute, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quellor::testing
