/*
 * Downloads a URL through libcurl while only counting its body, and polls a process's /proc status
 * from a background thread to find a field's peak. The download blocks its caller, so a
 * StatusSampler started before it measures while it runs. The sampling thread and its owner share
 * only the atomics in Impl.
 */
#include "support/http_get.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace quellor::bench {

namespace {
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<GetResult*>(user);
  const size_t len = size * n;
  r->bytes += static_cast<std::int64_t>(len);
  // Only the first 4096 bytes are kept, so the memory used does not grow with the body.
  if (r->head.size() < 4096) r->head.append(data, std::min(len, 4096 - r->head.size()));
  // Returning any other count would make libcurl abort the transfer.
  return len;
}
}  // namespace

GetResult http_get_count(const std::string& url, double timeout_sec) {
  GetResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_sec * 1000));
  const auto started = std::chrono::steady_clock::now();
  // After a failed or timed-out transfer status stays 0, while bytes and seconds still tell how
  // far it got.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  curl_easy_cleanup(c);
  return r;
}

std::int64_t read_status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream s(line.substr(field.size() + 1));
      std::int64_t kb = 0;
      s >> kb;
      return kb;
    }
  }
  return 0;
}

struct StatusSampler::Impl {
  std::atomic<bool> running{true};
  std::atomic<std::int64_t> peak{0};
  std::thread thread;
};

StatusSampler::StatusSampler(int pid, std::string field) : impl_(new Impl) {
  impl_->thread = std::thread([this, pid, field] {
    while (impl_->running) {
      const std::int64_t kb = read_status_kb(pid, field);
      // Separate load and store suffice because this thread alone writes peak.
      if (kb > impl_->peak) impl_->peak = kb;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

StatusSampler::~StatusSampler() {
  stop_and_peak_kb();
  delete impl_;
}

std::int64_t StatusSampler::stop_and_peak_kb() {
  impl_->running = false;
  // The joinable test lets the destructor call this again after an explicit stop.
  if (impl_->thread.joinable()) impl_->thread.join();
  return impl_->peak;
}

}  // namespace quellor::bench
