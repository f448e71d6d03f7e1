// Inputs that the fuzz targets of fuzz/ once found mishandled, each held to the behaviour the
// target checks.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "ingest/ingest.hpp"

namespace quellor {
namespace {

// Ingest bodies that are not valid JSON must be refused as such, however the split reader of
// the record list meets them.
TEST(FuzzRegression, MalformedIngestBodiesAreRefused) {
  const std::string cases[] = {
      // A malformed record in a list that a repeated "signals" key then replaces.
      R"({"signals":[{q"e"r:1}],"signals":[{"a":1}]})",
      R"({"signals":[{"a":1,}],"signals":null})",
      R"({"node_id":"rx-1","sweep_id":3,"signals":[{q"e"r:f1.5e9,"note":"a]}\"["},{}],)"
      R"("signals":[{"a":[[1]]}]})",
      // A NUL right after a scalar, where the parser would stop reading and keep the number.
      std::string("{\"signals\":7\0\0\0\x11}", 17),
      std::string("[{\"freq_mhz\":1},7\0]", 19),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Json::parse(text), Json::parse_error);
    try {
      ingest::prepare_text(text);
      ADD_FAILURE() << "accepted";
    } catch (const ClientBadRequestError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Malformed JSON: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace quellor
