// quellor-nodesim command line: values, defaults, credentials from the environment, and the
// refusals.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nodesim/options.hpp"

namespace quellor::nodesim {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

TEST(NodesimOptionsTest, Defaults) {
  // The environment comes in as a map, not from the process, so variables set on the machine
  // running the tests cannot change the defaults seen here.
  const SimOptions o = parse_command_line({}, {}).options;
  EXPECT_EQ(o.url, "http://127.0.0.1:8080");
  EXPECT_EQ(o.nodes, 3);
  EXPECT_EQ(o.signals_per_node(), 400);
  EXPECT_EQ(o.flushes, 4);
  EXPECT_EQ(o.sweep_mode, SweepMode::kPass);
  EXPECT_FALSE(o.fast);
  EXPECT_FALSE(o.gzip);
  EXPECT_DOUBLE_EQ(o.duration_sec, 60.0);
  EXPECT_EQ(o.api_key, "");
}

TEST(NodesimOptionsTest, Values) {
  struct Case {
    Args args;
    Env env;
    // A plain function pointer is enough because the lambdas capture nothing. A row checks just
    // the fields its own arguments should change.
    void (*check)(const SimOptions&);
  };
  // Values may follow as the next argument or after an equals sign. Records per flush, when given,
  // decide the signal count over --signals: 2000 records in 4 flushes make 8000 signals, not 10.
  // An API key on the command line wins over the one from the environment.
  const Case cases[] = {
      {{"--nodes", "16", "--fast"},
       {},
       [](const SimOptions& o) {
         EXPECT_EQ(o.nodes, 16);
         EXPECT_TRUE(o.fast);
       }},
      {{"--nodes=4", "--seed=99"},
       {},
       [](const SimOptions& o) {
         EXPECT_EQ(o.nodes, 4);
         EXPECT_EQ(o.seed, 99u);
       }},
      {{"--records-per-flush", "2000", "--flushes", "4", "--signals", "10"},
       {},
       [](const SimOptions& o) { EXPECT_EQ(o.signals_per_node(), 8000); }},
      {{"--sweep-mode", "wrap"},
       {},
       [](const SimOptions& o) { EXPECT_EQ(o.sweep_mode, SweepMode::kWrap); }},
      {{"--sweep-mode", "sweep-id", "--gzip"},
       {},
       [](const SimOptions& o) {
         EXPECT_EQ(o.sweep_mode, SweepMode::kSweepId);
         EXPECT_TRUE(o.gzip);
       }},
      {{"--sweep-period", "2.5", "--duration", "30", "--sweeps", "7"},
       {},
       [](const SimOptions& o) {
         EXPECT_DOUBLE_EQ(o.sweep_period_sec, 2.5);
         EXPECT_DOUBLE_EQ(o.duration_sec, 30.0);
         EXPECT_EQ(o.sweeps, 7);
       }},
      {{},
       {{"QUELLOR_NODESIM_API_KEY", "k1"}, {"QUELLOR_NODESIM_LOGIN_PASSWORD", "pw"}},
       [](const SimOptions& o) {
         EXPECT_EQ(o.api_key, "k1");
         EXPECT_EQ(o.login_password, "pw");
       }},
      {{"--api-key", "from-cli"},
       {{"QUELLOR_NODESIM_API_KEY", "from-env"}},
       [](const SimOptions& o) { EXPECT_EQ(o.api_key, "from-cli"); }},
      {{"--freq-start", "2400", "--freq-stop", "2500", "--node-prefix", "rx_a.1"},
       {},
       [](const SimOptions& o) {
         EXPECT_DOUBLE_EQ(o.freq_start_mhz, 2400.0);
         EXPECT_EQ(o.node_prefix, "rx_a.1");
       }},
  };
  for (const Case& c : cases) {
    // The checks sit inside the lambdas, so a failure there would not tell which row it belongs to
    // without the arguments in the trace.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.check(parse_command_line(c.args, c.env).options);
  }
}

TEST(NodesimOptionsTest, Help) {
  // Help comes back as a flag in the result rather than as an exception, and it is noticed after
  // other options too.
  EXPECT_TRUE(parse_command_line({"--nodes", "2", "--help"}, {}).help);
  EXPECT_TRUE(parse_command_line({"-h"}, {}).help);
  EXPECT_NE(usage_text().find("--records-per-flush"), std::string::npos);
}

TEST(NodesimOptionsTest, Refusals) {
  struct Case {
    Args args;
    // Part of the expected message: the reason, or the option's name where the value is outside
    // its range or set.
    std::string message_part;
  };
  // The signal count is checked against what the frequency range can hold: 4 flushes of 5000 need
  // 20000 places and are refused, while the 8000 above fit. The key with a line break is refused
  // because its second line has the form of an HTTP header of its own.
  const Case cases[] = {
      {{"--bogus"}, "unknown option"},
      {{"--nodes"}, "needs a value"},
      {{"--nodes", "x"}, "not a whole number"},
      {{"--nodes", "0"}, "--nodes"},
      {{"--nodes", "99999999999"}, "out of range"},
      {{"--fast=1"}, "takes no value"},
      {{"--duration", "abc"}, "not a number"},
      {{"--duration", "0"}, "--duration"},
      {{"--sweep-mode", "zigzag"}, "--sweep-mode"},
      {{"--signals", "100000"}, "do not fit"},
      {{"--records-per-flush", "5000", "--flushes", "4"}, "do not fit"},
      {{"--freq-start", "500", "--freq-stop", "400"}, "frequency range"},
      {{"--fading-share", "1.5"}, "--fading-share"},
      {{"--node-prefix", "a b"}, "--node-prefix"},
      {{"--url", "ftp://127.0.0.1"}, "--url"},
      {{"--api-key", "a\r\nX-Evil: 1"}, "line breaks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    try {
      // Returning at all is the failure here. An exception other than UsageError is not caught
      // below and fails the test as well.
      parse_command_line(c.args, {});
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quellor::nodesim
