// ShortText: inline and heap texts, copies, moves and assignment from its own view.
#include "common/short_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace quellor {
namespace {

TEST(ShortTextTest, HoldsTextsOfEveryLength) {
  // Mixes empty, short and long texts, so that inline and heap storage both pass through every
  // copy and move below.
  for (std::size_t n : {0u, 1u, 15u, 22u, 23u, 24u, 25u, 300u}) {
    SCOPED_TRACE(n);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    const ShortText t(s);
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.size(), n);
    EXPECT_EQ(t.empty(), n == 0);
    EXPECT_EQ(t.str(), s);

    ShortText copy(t);
    EXPECT_EQ(copy.view(), s);
    ShortText moved(std::move(copy));
    EXPECT_EQ(moved.view(), s);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty

    ShortText assigned("x");
    assigned = t;
    EXPECT_EQ(assigned.view(), s);
    // The target already holds 40 characters, so the move has to replace a text that may be longer
    // or shorter than the new one.
    ShortText move_assigned(std::string(40, 'z'));
    move_assigned = std::move(assigned);
    EXPECT_EQ(move_assigned.view(), s);
    std::ostringstream os;
    os << t;
    EXPECT_EQ(os.str(), s);
  }
}

TEST(ShortTextTest, AssignsFromItsOwnView) {
  for (const std::string& s : {std::string("short text"), std::string(60, 'q') + "tail"}) {
    ShortText t(s);
    // The source points into the storage being replaced, so its characters must be taken before
    // that storage is overwritten or released. "short text" becomes "ort text".
    t = t.view().substr(2);
    EXPECT_EQ(t.view(), s.substr(2));
    t = t;  // self-assignment keeps the value
    EXPECT_EQ(t.view(), s.substr(2));
  }
}

TEST(ShortTextTest, ComparesWithTexts) {
  const ShortText t("ACTIVE");
  EXPECT_TRUE(t == "ACTIVE");
  EXPECT_TRUE(t == std::string("ACTIVE"));
  EXPECT_FALSE(t == "ACTIVE ");
  // Two separate objects with equal characters must match, so the comparison has to look at
  // content, not at addresses.
  EXPECT_TRUE(ShortText(std::string(30, 'x')) == ShortText(std::string(30, 'x')));
  EXPECT_FALSE(ShortText(std::string(30, 'x')) == ShortText(std::string(31, 'x')));
}

}  // namespace
}  // namespace quellor
