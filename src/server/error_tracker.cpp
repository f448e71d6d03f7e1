/*
 * Keeps the latest request errors in a bounded queue and prints each one to the console. The queue
 * is touched only under the mutex, while printing happens after its release, so slow console
 * output does not hold up other threads that record or read errors.
 */
#include "server/error_tracker.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"

namespace quellor::server {

namespace {
// First `n` code points of UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    // Steps over a lead byte, then over its continuation bytes (10xxxxxx), so the cut never splits
    // a character: "né" with n = 1 keeps one byte, with n = 2 three.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return s.substr(0, i);
}
}  // namespace

void ErrorTracker::record(const std::string& method, const std::string& path, int status,
                          const std::string& error, const std::string& detail) {
  ErrorEntry e{utc_now_iso(), method, path, status, error, cut_chars(detail, 600)};
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(e);
    while (entries_.size() > capacity_) entries_.pop_front();
  }
  std::string line = fmt::format("ERROR {} {} {}: {}", status, method, path, error);
  if (!e.detail.empty()) {
    line = local_clock_prefix() + " " + line + "\n  detail: " + cut_chars(e.detail, 300);
    console_raw(line);
  } else {
    console_line(line);
  }
}

std::vector<ErrorEntry> ErrorTracker::recent() const {
  std::lock_guard lock(mutex_);
  return {entries_.rbegin(), entries_.rend()};
}

Json ErrorTracker::to_json(const ErrorEntry& e) {
  Json j = Json::object();
  j["timestamp"] = e.timestamp;
  j["method"] = e.method;
  j["path"] = e.path;
  j["status"] = e.status;
  j["error"] = e.error;
  j["detail"] = e.detail;
  return j;
}

}  // namespace quellor::server
