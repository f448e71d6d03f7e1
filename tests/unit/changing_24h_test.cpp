// Request normalization of the most-changing view: node filter, band, ranking key and limit.
#include "analytics/changing_24h.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellor::analytics {
namespace {

// Raw request values go through normalize_changing_request, and the query that comes back is
// checked field by field. The rows fix these rules: a blank node becomes ALL_SEPARATED, the two
// all-node words match in any case but keep their spelling, a bare range such as 2000-6000 gains
// its unit, a ranking key that is not an exact lower-case match falls back to power_swing_db, and
// a limit of -3 becomes 0.
TEST(Changing24hRequest, NormalizesEveryParameter) {
  struct Case {
    ChangingRequest in;
    std::string node;
    bool single;
    std::string band_label;
    std::string sort;
    std::int64_t limit;
  };
  const Case cases[] = {
      {{"", 0, "  ", "ALL", "power_swing_db", 0}, "ALL_SEPARATED", false, "", "power_swing_db", 0},
      {{"", 0, "all", " 1-1000 ", "change_events", 15},
       "all",
       false,
       "1-1000 MHz",
       "change_events",
       15},
      {{"", 0, " rx-9 ", "1000-2000 MHz", "power_swing", -3},
       "rx-9",
       true,
       "1000-2000 MHz",
       "power_swing_db",
       0},
      {{"", 0, "All_Separated", "2000-6000", "total_abs_delta_db", 0},
       "All_Separated",
       false,
       "2000-6000 MHz",
       "total_abs_delta_db",
       0},
      {{"", 0, "ghost", "Other", "MAX_ABS_DELTA_DB", 2}, "ghost", true, "", "power_swing_db", 2},
      {{"", 0, "x", "ALL", "max_abs_delta_db", 1}, "x", true, "", "max_abs_delta_db", 1},
  };
  for (const Case& c : cases) {
    const ChangingQuery q = normalize_changing_request(c.in);
    SCOPED_TRACE(c.in.node_id + "|" + c.in.band + "|" + c.in.sort_by);
    EXPECT_EQ(q.node_filter, c.node);
    EXPECT_EQ(q.single_node, c.single);
    EXPECT_EQ(q.band_label, c.band_label);
    EXPECT_EQ(q.sort_by, c.sort);
    EXPECT_EQ(q.limit, c.limit);
  }
  // Other has an empty band label just like ALL, so band_received is what still tells them apart;
  // it holds the trimmed text.
  EXPECT_EQ(normalize_changing_request({"", 0, "a", " Other ", "x", 0}).band_received, "Other");
}

}  // namespace
}  // namespace quellor::analytics
