/*
 * Reads the wall clock, formats it as UTC or local text and prints console lines. The three
 * console functions end in write_line, whose single mutex covers both output streams; console_line
 * builds its prefixed text before taking the lock.
 */
#include "common/clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quellor {

namespace {
std::mutex g_console_mutex;

void write_line(std::FILE* f, std::string_view text) {
  std::lock_guard lock(g_console_mutex);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  // Flushed while the lock is held, so a line reaches its stream before another thread's line
  // starts.
  std::fflush(f);
}
}  // namespace

double now_epoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string epoch_to_iso(double epoch) {
  // Floor and a plain cast differ before 1970: -0.5 becomes -1 (23:59:59), where a cast would give
  // 0.
  auto secs = static_cast<std::time_t>(std::floor(epoch));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string utc_now_iso() { return epoch_to_iso(now_epoch()); }

std::string local_clock_prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "[%H:%M:%S]", &tm);
  return buf;
}

void console_line(std::string_view text) {
  std::string line = local_clock_prefix();
  line.push_back(' ');
  line.append(text);
  write_line(stdout, line);
}

void console_raw(std::string_view text) { write_line(stdout, text); }

void console_error(std::string_view text) { write_line(stderr, text); }

}  // namespace quellor
