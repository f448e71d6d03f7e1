// Ring of the most recent request errors, shown by GET /api/debug/errors.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quellor::server {

struct ErrorEntry {
  std::string timestamp;
  std::string method;
  std::string path;
  int status = 0;
  std::string error;
  std::string detail;
};

class ErrorTracker {
 public:
  explicit ErrorTracker(std::size_t capacity) : capacity_(capacity) {}

  // Appends an entry (dropping the oldest beyond capacity) and prints
  // "[HH:MM:SS] ERROR {status} {method} {path}: {error}" plus a "  detail: " line (first 300
  // characters) when the detail is not empty. `detail` is cut to 600 characters. Thread-safe.
  void record(const std::string& method, const std::string& path, int status,
              const std::string& error, const std::string& detail = "");
  // All held entries, newest first.
  std::vector<ErrorEntry> recent() const;
  static Json to_json(const ErrorEntry& e);

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<ErrorEntry> entries_;
};

}  // namespace quellor::server
