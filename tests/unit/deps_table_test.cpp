// Layout of the component table printed at start-up.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/deps.hpp"

namespace quellor::server {
namespace {

// Checks the table as text, mostly by splitting it into lines and comparing them by position, and
// then checks the component list detected on the running machine. Rows start at index 3, after a
// rule, the title and a second rule, and one more rule closes the table. Splitting drops the line
// ends, so a final newline would go unnoticed in the split lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

TEST(DepsTableTest, FrameAndTitle) {
  const std::string rule(76, '=');
  const std::string table = format_dependency_table({});
  // The raw text is compared here, which pins down that no newline follows the last rule. With no
  // rows, the rule under the title and the closing rule are adjacent.
  EXPECT_EQ(table, rule + "\nQuellor-Server V2.8\n" + rule + "\n" + rule);
}

// An available component shows OK whether or not it is required; an absent one shows MISSING if
// required and OPTIONAL if not. The status is padded to 7 characters, so the 8 of OPTIONAL push
// the rest of that row one column right. Name and detail are padded to 24 characters but longer
// texts run on uncut, and the kind is not printed.
TEST(DepsTableTest, RowLayout) {
  struct Case {
    const char* label;
    ComponentStatus row;
    std::string line;
  };
  const Case cases[] = {
      {"available required",
       {"SQLite", "library", true, true, "3.40.1", "Default embedded SQLite WAL backend"},
       "  [OK     ] (REQ) SQLite                   | 3.40.1                   | "
       "Default embedded SQLite WAL backend"},
      {"missing required",
       {"OpenSSL", "library", true, false, "NOT FOUND", "HTTPS / TLS 1.2+ transport"},
       "  [MISSING] (REQ) OpenSSL                  | NOT FOUND                | "
       "HTTPS / TLS 1.2+ transport"},
      {"unavailable optional",
       {"openssl", "command", false, false, "NOT FOUND IN PATH",
        "CLI self-signed TLS certificate generation"},
       "  [OPTIONAL] (OPT) openssl                  | NOT FOUND IN PATH        | "
       "CLI self-signed TLS certificate generation"},
      {"available optional",
       {"openssl", "command", false, true, "/usr/bin/openssl", "CLI"},
       "  [OK     ] (OPT) openssl                  | /usr/bin/openssl         | CLI"},
      {"exactly 24 characters",
       {"abcdefghijklmnopqrstuvwx", "library", false, true, "123456789012345678901234", "p"},
       "  [OK     ] (OPT) abcdefghijklmnopqrstuvwx | 123456789012345678901234 | p"},
      {"long texts are not cut",
       {"a-component-name-longer-than-24", "library", true, true,
        "/a/very/long/detail/path/that/goes/on", "purpose"},
       "  [OK     ] (REQ) a-component-name-longer-than-24 | "
       "/a/very/long/detail/path/that/goes/on | purpose"},
      {"empty texts",
       {"", "library", false, false, "", ""},
       "  [OPTIONAL] (OPT)                          |                          | "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto lines = lines_of(format_dependency_table({tc.row}));
    // One row gives 3 + 1 + 1 = 5 lines. A fatal check is needed because lines[3] would be out of
    // range in a shorter table.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], tc.line);
  }
}

TEST(DepsTableTest, RowsKeepTheirOrder) {
  std::vector<ComponentStatus> rows = {
      {"first", "library", true, true, "1", "a"},
      {"second", "library", false, false, "NOT FOUND", "b"},
      {"third", "command", false, true, "/bin/x", "c"},
  };
  auto lines = lines_of(format_dependency_table(rows));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::string(76, '='));
  EXPECT_EQ(lines[1], "Quellor-Server V2.8");
  EXPECT_EQ(lines[2], std::string(76, '='));
  // The surrounding spaces match the name as a separate word, without tying this test to the
  // column widths.
  EXPECT_NE(lines[3].find(" first "), std::string::npos);
  EXPECT_NE(lines[4].find(" second "), std::string::npos);
  EXPECT_NE(lines[5].find(" third "), std::string::npos);
  EXPECT_EQ(lines[6], std::string(76, '='));
}

TEST(DepsTableTest, ComponentListShape) {
  auto rows = check_and_list_dependencies();
  // The count must hold before the loop, which indexes a seven-element array, and before the fixed
  // positions used further down.
  ASSERT_EQ(rows.size(), 7u);
  const bool required[] = {true, true, true, false, false, false, false};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].required, required[i]);
    EXPECT_FALSE(rows[i].name.empty());
    // Availability depends on the machine, so the detail is checked just for absent libraries.
    // Commands use a different text, "NOT FOUND IN PATH", tested below.
    if (!rows[i].available && rows[i].kind == "library") {
      EXPECT_EQ(rows[i].detail, "NOT FOUND");
    }
  }
  EXPECT_EQ(rows[0].purpose, "Default embedded SQLite WAL backend");
  EXPECT_EQ(rows[1].purpose, "HTTPS / TLS 1.2+ transport");
  EXPECT_EQ(rows[2].purpose, "Threaded HTTP/HTTPS server");
  EXPECT_EQ(rows[3].purpose, "MySQL/MariaDB backend driver (preferred)");
  EXPECT_EQ(rows[4].purpose, "MySQL/MariaDB fallback driver");
  EXPECT_EQ(rows[6].purpose, "CLI self-signed TLS certificate generation");
  EXPECT_EQ(rows[6].kind, "command");
  // The expectation comes from the same lookup on the same machine, so the test holds whether
  // openssl is installed or not.
  const std::string cli = find_in_path("openssl");
  EXPECT_EQ(rows[6].available, !cli.empty());
  EXPECT_EQ(rows[6].detail, cli.empty() ? "NOT FOUND IN PATH" : cli);
}

TEST(DepsTableTest, FindInPath) {
  const std::string sh = find_in_path("sh");
  // This must stop the test on an empty result: size() - 3 would wrap round to a huge offset and
  // substr would throw.
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh.substr(sh.size() - 3), "/sh");
  EXPECT_EQ(find_in_path("no-such-program-quellor-xyz"), "");
}

}  // namespace
}  // namespace quellor::server
