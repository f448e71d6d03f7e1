// Output of the missing-signals view without a database: the streaming JSON writer against the
// document serializer (compact and 2-space layouts), stored report texts relayed without a
// document, and the gone CSV of stored report texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "analytics/gone_24h_output.hpp"
#include "analytics/gone_reports_files.hpp"
#include "common/json.hpp"

namespace quellor::analytics {
namespace {

// Runs small JSON texts through the streaming writer, either from a parsed document or relayed
// straight from the text, and expects the bytes the serializer gives. An indent of -1 selects the
// compact layout and 2 the indented one. Further tests turn stored report texts into CSV and write
// report files into a temporary directory. The writer sends its output in pieces to a callback,
// and flush comes last so that the collected string is complete before it is compared.
std::string write(const Json& doc, int indent) {
  std::string out;
  JsonStreamWriter w([&](std::string_view piece) { out.append(piece); }, indent, 16);
  w.value(doc);
  w.flush();
  return out;
}

std::string relay(std::string_view text, int indent) {
  std::string out;
  JsonStreamWriter w([&](std::string_view piece) { out.append(piece); }, indent, 16);
  gone_detail::relay_json_text(text, w);
  w.flush();
  return out;
}

// The samples hold empty containers, deep nesting, escapes, -0.0 and 1714564800.0, which must not
// lose its fraction. 12345678901234567890 exceeds the signed 64-bit maximum but fits an unsigned
// one.
const char* kDocs[] = {
    R"({})",
    R"([])",
    R"({"a":[],"b":{},"c":[1,2.5,-0.0,"x\u00e9\n\"",1e300,0.1],"d":{"e":[{"f":null,"g":true}]}})",
    R"([[[]],{"k":{"l":[{}]}},12345678901234567890,-7,433.92,1714564800.0])",
};

TEST(GoneJsonWriter, MatchesTheDocumentSerializerInBothLayouts) {
  for (const char* text : kDocs) {
    const Json doc = Json::parse(text);
    EXPECT_EQ(write(doc, -1), dump_json(doc)) << text;
    // The last argument of dump asks for ASCII output, so the é must come out as an escape.
    EXPECT_EQ(write(doc, 2), doc.dump(2, ' ', true)) << text;
    // A stored text, relayed token by token, prints as its parsed document would.
    EXPECT_EQ(relay(doc.dump(4), 2), doc.dump(2, ' ', true)) << text;
    // The input is the raw literal, so the relay must itself normalise number forms and escapes to
    // match the serializer.
    EXPECT_EQ(relay(text, -1), dump_json(doc)) << text;
  }
  // Outer whitespace is accepted; a text cut short or empty is not.
  EXPECT_TRUE(gone_detail::json_text_valid(R"( {"a": [1, 2]} )"));
  EXPECT_FALSE(gone_detail::json_text_valid(R"({"a": [1, 2})"));
  EXPECT_FALSE(gone_detail::json_text_valid(""));
}

struct CsvCase {
  // It becomes part of the test's name, so it must be unique and use just letters, digits and
  // underscores.
  const char* name;
  const char* stored;
  const char* want;
};

// clang-format off
const CsvCase kCsvCases[] = {
  {"event_log_layout_with_missing_and_null_fields",
   R"({"window":{"start_local":"2024-05-01 12:00","end_local":"2024-05-02 12:00"},
       "event_log":[{"event_24h":"2024-05-01 13:00:00","event":"OFF","freq_mhz":433.92,"node_id":"rx,1",
                     "band":null,"match_tag":"NEW","last_seen_24h":"2024-05-01 12:59:00"},
                    {"event":"ON","freq_mhz":100.0,"absent_sec":12.5,"timeline":[{"absent_sec":99}]}],
       "currently_off":[{"freq_mhz":1.0}]})",
   "window_1200_to_1200,time_24h,event,freq_mhz,node_id,band,match_tag,last_seen_24h,absent_sec\r\n"
   "2024-05-01 12:00 -> 2024-05-02 12:00 (UTC),2024-05-01 13:00:00,OFF,433.92,\"rx,1\",,NEW,2024-05-01 12:59:00,0\r\n"
   "2024-05-01 12:00 -> 2024-05-02 12:00 (UTC),,ON,100.0,,,,,12.5\r\n"},
  {"missing_signals_layout_from_signals_when_nothing_is_off",
   R"({"event_log":[],"currently_off":[],
       "signals":[{"freq_mhz":868.1,"node_id":"n","band":"1-1000 MHz","match_tag":"X","last_seen_24h":"t"}],
       "window":{"start_local":"a","end_local":"b","tz_label":"UTC+05:30"}})",
   "window_1200_to_1200,freq_mhz,node_id,band,match_tag,state,last_seen_24h,off_for_sec\r\n"
   "a -> b (UTC+05:30),868.1,n,1-1000 MHz,X,OFF,t,0\r\n"},
  {"currently_off_before_signals",
   R"({"window":{},"currently_off":[{"freq_mhz":2.5,"gone_for_sec":7.0}],"signals":[{"freq_mhz":3.0}]})",
   "window_1200_to_1200,freq_mhz,node_id,band,match_tag,state,last_seen_24h,off_for_sec\r\n"
   " ->  (UTC),2.5,,,,OFF,,7.0\r\n"},
  {"unparsable_text_gives_the_header_alone",
   R"({"event_log":[{"event":"ON"})",
   "window_1200_to_1200,freq_mhz,node_id,band,match_tag,state,last_seen_24h,off_for_sec\r\n"},
};
// clang-format on

class StoredCsv : public ::testing::TestWithParam<CsvCase> {};

// A report with events gets the event layout. Otherwise the rows come from currently_off, or from
// signals when that list is empty or absent, and text that does not parse gives the header alone.
// Missing and null text fields print empty, a missing duration prints 0, and a missing tz_label
// prints as UTC. In the second event absent_sec is 12.5, so the 99 nested in its timeline must not
// replace it.
TEST_P(StoredCsv, FollowsTheLayoutRules) {
  EXPECT_EQ(gone_detail::stored_report_csv(GetParam().stored), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredCsv, ::testing::ValuesIn(kCsvCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GoneReportFiles, StayInsideTheReportsDirectory) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path root = fs::temp_directory_path() / ("gone_files_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(root);
  const fs::path dir = root / "reports" / "nested";
  const fs::path outside = root / "outside.txt";
  fs::create_directories(root);
  // The temporary stream closes at the end of the statement, so "keep" is on disk before the file
  // is used.
  std::ofstream(outside) << "keep";
  auto produce = [](const TextSink& sink) { sink("new content"); };

  // Only plain report file names with real dates are written.
  for (const char* name : {"../outside.txt", "gone_report_2024-05-01_1200_to_2024-05-02_1200.sh",
                           "gone_report_2024-02-30_1200_to_2024-03-01_1200.csv",
                           "gone_report_2024-05-01_1200_to_2024-05-02_1200.csv/x", ""}) {
    EXPECT_THROW(gone_detail::write_report_file(dir.string(), name, produce), std::runtime_error)
        << name;
  }
  // A symbolic link in the target's place is replaced, never followed.
  const std::string name = "gone_report_2024-05-01_1200_to_2024-05-02_1200.csv";
  // The directory did not exist while the refused names were tried; it is needed now to hold the
  // link.
  fs::create_directories(dir);
  fs::create_symlink(outside, dir / name);
  EXPECT_EQ(gone_detail::write_report_file(dir.string(), name, produce), (dir / name).string());
  EXPECT_FALSE(fs::is_symlink(dir / name));
  std::stringstream target, kept;
  target << std::ifstream(dir / name).rdbuf();
  // Had the link been followed, this file would hold "new content" instead of "keep".
  kept << std::ifstream(outside).rdbuf();
  EXPECT_EQ(target.str(), "new content");
  EXPECT_EQ(kept.str(), "keep");
  // A producer that fails leaves neither the target changed nor a temporary file behind.
  EXPECT_THROW(gone_detail::write_report_file(
                   dir.string(), name, [](const TextSink&) { throw std::runtime_error("full"); }),
               std::runtime_error);
  // The one regular file expected is the report written above; a leftover temporary file would
  // make it two.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace quellor::analytics
