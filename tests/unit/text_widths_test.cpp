// Client texts bound for columns of limited width are cut to those widths, counted in code
// points, wherever they enter: detection records, the batch's node id and node objects.
#include "storage/text_widths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ingest/field_text.hpp"
#include "ingest/normalize.hpp"
#include "ingest/payload.hpp"

namespace quellor::ingest {
namespace {

using storage::GPS_MODE_WIDTH;
using storage::NODE_ID_WIDTH;
using storage::STATUS_WIDTH;
using storage::TIME_TEXT_WIDTH;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextWidthsTest, FirstCharsCountsCodePoints) {
  const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"},    {"abcd", 3, "abc"}, {"café", 4, "café"},  // 5 bytes, 4 code points
      {"cafés", 4, "café"}, {"📡📡📡", 2, "📡📡"},                         // 4-byte sequences stay whole
      {"a📡", 1, "a"},       {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_chars(c.text, c.max), c.expected) << c.text << " " << c.max;
    std::string s = c.text;
    cut_to_chars(s, c.max);
    EXPECT_EQ(s, c.expected);
    ShortText t(c.text);
    cut_to_chars(t, c.max);
    EXPECT_EQ(t.view(), c.expected);
  }
}

TEST(TextWidthsTest, RecordTextsAreCutToTheirColumns) {
  const Json raw = {
      {"freq_mhz", 433.92},
      {"node_id", repeat("📡", NODE_ID_WIDTH + 1)},
      {"status", repeat("q", STATUS_WIDTH + 1)},
      {"gps_mode", repeat("G", GPS_MODE_WIDTH + 1)},
      {"first_seen", "unknown " + repeat("z", TIME_TEXT_WIDTH)},
  };
  RecordDefaults d;
  d.now_iso = "2023-11-14T22:13:20Z";
  d.now_ep = 1700000000.0;
  const auto rec = normalize_record(raw, d);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->node_id.view(), repeat("📡", NODE_ID_WIDTH));
  EXPECT_EQ(rec->status.view(), repeat("Q", STATUS_WIDTH));
  EXPECT_EQ(rec->gps_mode.view(), repeat("G", GPS_MODE_WIDTH));
  EXPECT_EQ(rec->first_seen.view(), "unknown " + repeat("z", TIME_TEXT_WIDTH - 8));

  // A cut may end in a blank, which then belongs to the id (trimming comes before the cut).
  const auto blank = normalize_record(
      Json{{"freq_mhz", 1.0}, {"node_id", repeat("x", NODE_ID_WIDTH - 1) + " y"}}, d);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->node_id.view(), repeat("x", NODE_ID_WIDTH - 1) + " ");

  // Texts within their widths are kept as they are.
  const auto fits = normalize_record(Json{{"freq_mhz", 1.0},
                                          {"node_id", repeat("é", NODE_ID_WIDTH)},
                                          {"status", repeat("Q", STATUS_WIDTH)}},
                                     d);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->node_id.view(), repeat("é", NODE_ID_WIDTH));
  EXPECT_EQ(fits->status.view(), repeat("Q", STATUS_WIDTH));
}

TEST(TextWidthsTest, BatchNodeIdAndNodeObjectsAreCut) {
  const std::string long_id = repeat("n", NODE_ID_WIDTH + 1);
  // The batch's node id, which records without an id and empty sweeps use.
  const Json payload = {{"node_id", long_id}, {"signals", Json::array()}};
  EXPECT_EQ(resolve_payload(payload).node_id, repeat("n", NODE_ID_WIDTH));

  const struct {
    Json node;
    std::string batch_id;
    std::string node_id;
    std::string gps_mode;
    std::string status;
  } cases[] = {
      {{{"node_id", long_id},
        {"gps_mode", repeat("g", GPS_MODE_WIDTH + 1)},
        {"status", repeat("s", STATUS_WIDTH + 1)}},
       "batch",
       repeat("n", NODE_ID_WIDTH),
       repeat("g", GPS_MODE_WIDTH),
       repeat("S", STATUS_WIDTH)},
      {{{"id", repeat("é", NODE_ID_WIDTH + 5)}, {"mode", repeat("m", 40)}},
       "batch",
       repeat("é", NODE_ID_WIDTH),
       repeat("m", GPS_MODE_WIDTH),
       "ONLINE"},
      // A node object that is no object: the batch's id, cut as well.
      {Json(5), long_id, repeat("n", NODE_ID_WIDTH), "3D", "ONLINE"},
  };
  for (const auto& c : cases) {
    const NodeReport r = read_node_report(c.node, c.batch_id);
    EXPECT_EQ(r.node_id, c.node_id) << c.node.dump();
    EXPECT_EQ(r.gps_mode, c.gps_mode) << c.node.dump();
    EXPECT_EQ(r.status, c.status) << c.node.dump();
  }
}

}  // namespace
}  // namespace quellor::ingest
