// Host telemetry: CPU from /proc/stat, network source rules, sample caching, HTTP fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "maintenance/telemetry.hpp"

namespace quellor::maintenance {
namespace {

namespace fs = std::filesystem;

// The tests feed a telemetry monitor from a made-up proc directory and from clock and CPU fields
// that its callbacks read. A test writes the stat and net files, builds the monitor, then moves
// the clock and samples, so each rate can be worked out by hand from two readings. The monitor has
// to be built before the clock moves, because its first sample measures from the values at
// construction. The directory is created and removed around each test.
class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps tests that run at the same time out of each other's files.
    root = fs::temp_directory_path() /
           ("quellor-proc-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted earlier run may have left behind.
    fs::remove_all(root);
    fs::create_directories(root / "net");
    http = std::make_shared<HttpTraffic>();
  }
  void TearDown() override { fs::remove_all(root); }

  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // next sample.
  void write_stat(const std::string& cpu_line) { std::ofstream(root / "stat") << cpu_line << "\n"; }
  void write_net(unsigned long long lo_rx, unsigned long long lo_tx, unsigned long long eth_rx,
                 unsigned long long eth_tx) {
    // Two heading lines come first; on each interface line received bytes are the first number and
    // sent bytes the ninth.
    std::ofstream(root / "net" / "dev")
        << "Inter-|   Receive                            |  Transmit\n"
        << " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n"
        << "    lo: " << lo_rx << " 1 0 0 0 0 0 0 " << lo_tx << " 1 0 0 0 0 0 0\n"
        << "  eth0: " << eth_rx << " 1 0 0 0 0 0 0 " << eth_tx << " 1 0 0 0 0 0 0\n";
  }
  std::unique_ptr<SystemTelemetryMonitor> make() {
    TelemetrySources src;
    src.proc_root = root.string();
    src.monotonic_seconds = [this] { return clock; };
    src.process_cpu_seconds = [this] { return cpu_seconds; };
    src.cpu_count = 2;
    return std::make_unique<SystemTelemetryMonitor>(http, src);
  }

  fs::path root;
  std::shared_ptr<HttpTraffic> http;
  double clock = 100.0;
  double cpu_seconds = 10.0;
};

TEST_F(Telemetry, HostCpuFromProcStatAndCaching) {
  write_stat("cpu  100 0 100 700 100 0 0 0 0 0");
  write_net(0, 0, 0, 0);
  auto m = make();
  clock = 101.0;
  cpu_seconds = 10.5;  // half a CPU second in one second
  auto first = m->sample();
  EXPECT_DOUBLE_EQ(first.proc_cpu_pct, 50.0);
  EXPECT_DOUBLE_EQ(first.cpu_pct, 25.0);  // no previous reading: process CPU / 2 processors
  write_stat("cpu  200 0 200 1200 200 0 0 0 0 0");  // total +800, idle(+iowait) +600
  clock = 101.1;
  // The stat file has already changed, so equal values show that the new reading was not used.
  auto cached = m->sample();  // 0.1 s later: the same values
  EXPECT_DOUBLE_EQ(cached.cpu_pct, first.cpu_pct);
  EXPECT_DOUBLE_EQ(cached.proc_cpu_pct, first.proc_cpu_pct);
  clock = 102.0;
  auto second = m->sample();
  EXPECT_DOUBLE_EQ(second.cpu_pct, 25.0);  // (1 - 600/800) * 100
  // cpu_seconds has stayed at 10.5 since the first sample.
  EXPECT_DOUBLE_EQ(second.proc_cpu_pct, 0.0);
}

TEST_F(Telemetry, NetworkSourceRules) {
  write_stat("cpu  1 1 1 1");
  write_net(1000, 1000, 0, 0);  // the only outside interface never moved a byte
  auto m = make();
  clock = 101.0;
  auto s1 = m->sample();
  EXPECT_EQ(s1.net_source, "http");  // no previous counters yet
  write_net(1000 + 2048, 1000 + 1024, 0, 0);
  clock = 102.0;
  auto s2 = m->sample();
  EXPECT_EQ(s2.net_source, "lo");
  // 2048 bytes in one second give 2.0, so the unit is 1024 bytes per second.
  EXPECT_DOUBLE_EQ(s2.net_rx_kbps, 2.0);
  EXPECT_DOUBLE_EQ(s2.net_tx_kbps, 1.0);
  EXPECT_DOUBLE_EQ(s2.net_total_kbps, 3.0);
  // The first outside traffic switches the source: one "http" sample, then "nic".
  write_net(5000, 5000, 4096, 0);
  http->bytes_sent += 512;
  clock = 103.0;
  auto s3 = m->sample();
  EXPECT_EQ(s3.net_source, "http");
  EXPECT_DOUBLE_EQ(s3.net_tx_kbps, 0.5);
  write_net(5000, 5000, 4096 + 10240, 0);
  clock = 104.0;
  auto s4 = m->sample();
  EXPECT_EQ(s4.net_source, "nic");
  EXPECT_DOUBLE_EQ(s4.net_rx_kbps, 10.0);
}

TEST_F(Telemetry, WithoutProcNetDevTheHttpBytesAreUsed) {
  write_stat("cpu  1 1 1 1");
  auto m = make();
  // Spread over the two seconds up to 102, 4096 and 2048 bytes give 2.0 and 1.0.
  m->record_http_bytes(4096, 2048);
  // Were the -5 counted, the sent rate would fall just below 1.0.
  m->record_http_bytes(0, -5);  // ignored
  clock = 102.0;
  auto s = m->sample();
  EXPECT_EQ(s.net_source, "http");
  EXPECT_DOUBLE_EQ(s.net_rx_kbps, 2.0);
  EXPECT_DOUBLE_EQ(s.net_tx_kbps, 1.0);
  EXPECT_DOUBLE_EQ(s.net_total_kbps, 3.0);
  Json j = s.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_pct", "proc_cpu_pct", "net_rx_kbps",
                                            "net_tx_kbps", "net_total_kbps", "net_source"}));
}

}  // namespace
}  // namespace quellor::maintenance
