// Connection limits: the transport gives up on a stalled peer, and the limits come from the
// command line over the environment over the built-in values.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "server/config.hpp"
#include "server/http/socket_transport.hpp"

namespace quellor::server {
namespace {

using http::Clock;
using http::ConnectionTimeout;

// Two connected local sockets give a test full control of the peer without a network. The tests
// hand fds[0] to a SocketTransport and keep fds[1] as the peer, and the destructor closes just
// that peer end, skipping it if it was never opened. Declare the pair before the transport so that
// it outlives it.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A stalled peer is given up within a generous multiple of the limit, never waited for forever.
TEST(TransportLimitsTest, ReadsGiveUpAtTheDeadlineAndAfterIdleTime) {
  SocketPair p;
  http::SocketTransport t(p.fds[0]);
  char buf[16];
  // Nothing has been sent yet, so there are no bytes to return and the read must end by throwing.
  t.set_read_limits(Clock::now() + std::chrono::milliseconds(100), Clock::duration::zero());
  auto start = Clock::now();
  EXPECT_THROW(t.read_some(buf, sizeof buf), ConnectionTimeout);
  // Ten times the 100 ms limit, which leaves room for a slow machine while still catching a read
  // that hangs on.
  EXPECT_LT(seconds_since(start), 1.0);

  // The idle limit counts from each read; bytes that arrive are returned at once.
  t.set_read_limits(Clock::time_point::max(), std::chrono::milliseconds(100));
  ASSERT_EQ(::send(p.fds[1], "ab", 2, 0), 2);
  // Asks for 16 bytes but gets the 2 that are there, so a read does not wait for a full buffer.
  EXPECT_EQ(t.read_some(buf, sizeof buf), 2u);
  // The clock is restarted because the socket is empty again, and this second read has to run into
  // the idle limit.
  start = Clock::now();
  EXPECT_THROW(t.read_some(buf, sizeof buf), ConnectionTimeout);
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(TransportLimitsTest, AWriteThatMakesNoProgressGivesUp) {
  SocketPair p;
  http::SocketTransport t(p.fds[0]);
  t.set_write_idle(std::chrono::milliseconds(100));
  // One block is 1 MiB, so the loop offers up to 64 MiB, meant to be far more than the socket
  // buffers take in. Early writes may succeed, and it does not matter which one throws.
  const std::string block(1 << 20, 'x');
  auto start = Clock::now();
  // The peer never reads: the socket buffers fill and the next write stalls.
  EXPECT_THROW(
      {
        for (int i = 0; i < 64; ++i) t.write_all(block);
      },
      ConnectionTimeout);
  EXPECT_LT(seconds_since(start), 2.0);
}

using Env = std::map<std::string, std::string>;
// Copies the map into the lookup, as callers pass temporaries.
EnvLookup env_of(const Env& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Walks the same five limits through each layer in turn, then checks bad values and the help text.
TEST(ConnectionLimitsConfigTest, DefaultsEnvironmentAndOptions) {
  const auto defaults = parse_command_line({}, env_of({})).config.http_limits;
  EXPECT_DOUBLE_EQ(defaults.head_timeout_sec, 15.0);
  EXPECT_DOUBLE_EQ(defaults.idle_timeout_sec, 60.0);
  EXPECT_DOUBLE_EQ(defaults.body_timeout_sec, 30.0);
  EXPECT_DOUBLE_EQ(defaults.write_timeout_sec, 30.0);
  EXPECT_EQ(defaults.max_connections, 256);

  // Five different numbers, none of them a default, so two limits swapped by mistake would be
  // noticed.
  const Env env = {{"QUELLOR_HEAD_TIMEOUT_SEC", "5"},
                   {"QUELLOR_IDLE_TIMEOUT_SEC", "6"},
                   {"QUELLOR_BODY_TIMEOUT_SEC", "7"},
                   {"QUELLOR_WRITE_TIMEOUT_SEC", "8"},
                   {"QUELLOR_MAX_CONNECTIONS", "9"}};
  const auto from_env = parse_command_line({}, env_of(env)).config.http_limits;
  EXPECT_DOUBLE_EQ(from_env.head_timeout_sec, 5.0);
  EXPECT_DOUBLE_EQ(from_env.idle_timeout_sec, 6.0);
  EXPECT_DOUBLE_EQ(from_env.body_timeout_sec, 7.0);
  EXPECT_DOUBLE_EQ(from_env.write_timeout_sec, 8.0);
  EXPECT_EQ(from_env.max_connections, 9);

  const std::vector<std::string> args = {"--head-timeout-sec",
                                         "1.5",
                                         "--idle-timeout-sec=2",
                                         "--body-timeout-sec",
                                         "3",
                                         "--write-timeout-sec",
                                         "0",
                                         "--max-connections",
                                         "0"};
  // The environment is still set here, so each result also proves that the option won, for
  // instance 1.5 over 5. Both zeros must count as given values and not fall back to 8 and 9.
  const auto given = parse_command_line(args, env_of(env)).config.http_limits;
  EXPECT_DOUBLE_EQ(given.head_timeout_sec, 1.5);
  EXPECT_DOUBLE_EQ(given.idle_timeout_sec, 2.0);
  EXPECT_DOUBLE_EQ(given.body_timeout_sec, 3.0);
  EXPECT_DOUBLE_EQ(given.write_timeout_sec, 0.0);  // no limit
  EXPECT_EQ(given.max_connections, 1);             // raised to at least one

  // One integer and one floating-point limit are tried, and text that is no number stops parsing
  // for both.
  EXPECT_THROW(parse_command_line({}, env_of({{"QUELLOR_MAX_CONNECTIONS", "many"}})),
               EnvironmentError);
  EXPECT_THROW(parse_command_line({}, env_of({{"QUELLOR_WRITE_TIMEOUT_SEC", "x"}})),
               EnvironmentError);
  const std::string help = parse_command_line({"--help"}, env_of({})).help_text;
  for (const char* option : {"--head-timeout-sec", "--idle-timeout-sec", "--body-timeout-sec",
                             "--write-timeout-sec", "--max-connections"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace quellor::server
