/*
 * Sends published alerts to the configured URLs by HTTP POST, with one thread and one queue per
 * URL. publish builds a single read-only item and puts it in the queues; run takes items from its
 * queue in order, and deliver tries one until it is accepted, given up or the dispatcher stops. A
 * destination's mutex is not held during a request, so publish can queue meanwhile. The stopping
 * flag is tested in the waits and during transfers, so that stop can join the threads soon.
 */
#include "server/alerts/webhook_dispatcher.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "server/constants.hpp"
#include "server/metrics/registry.hpp"

namespace quellor::server::alerts {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps the retry window right when the system time is changed.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// 16 random bytes as hex: the id a receiver can use to recognize a repeated delivery.
std::string delivery_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without random bytes the id is the time in microseconds plus a counter, still 32 hex digits;
    // the counter separates ids made in the same microsecond.
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(now_epoch() * 1e6),
                       counter.fetch_add(1));
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::once_flag curl_init_once;

// Reports the answer's body as consumed; returning less than the full size would make libcurl fail
// the transfer.
std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// A nonzero return makes libcurl abort the transfer, so stop() need not wait for the request
// timeout.
int abort_when_stopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

}  // namespace

struct WebhookDispatcher::Item {
  std::string type;
  std::string node_id;
  std::string body;
  std::string signature;  // empty: unsigned
  std::string id;
};

// mu guards queue; url and shown are set before the thread starts and are read without it. cv
// serves both new items and stop().
struct WebhookDispatcher::Destination {
  std::string url;
  std::string shown;  // the URL as logs show it
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const Item>> queue;
  std::thread thread;
};

WebhookDispatcher::WebhookDispatcher(WebhookOptions options,
                                     std::shared_ptr<metrics::Registry> registry)
    : options_(std::move(options)), registry_(std::move(registry)) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // With a limit of 0, publish would call pop_front on an empty queue.
  options_.queue_size = std::max<std::size_t>(1, options_.queue_size);
  options_.max_attempts = std::max(1, options_.max_attempts);
  if (options_.server_name.empty()) options_.server_name = local_server_name();
  for (const auto& url : options_.urls) {
    auto d = std::make_unique<Destination>();
    d->url = url;
    d->shown = redacted_url(url);
    destinations_.push_back(std::move(d));
  }
  for (auto& d : destinations_) {
    Destination* raw = d.get();
    raw->thread = std::thread([this, raw] { run(*raw); });
  }
}

WebhookDispatcher::~WebhookDispatcher() { stop(); }

void WebhookDispatcher::stop() {
  stopping_ = true;
  for (auto& d : destinations_) {
    {
      // Taking the mutex after setting the flag means a worker either sees the flag when it tests
      // its condition or is already waiting when the notify comes. Without the lock the wake-up
      // could fall between the two and be lost.
      std::lock_guard lk(d->mu);
      d->queue.clear();
    }
    d->cv.notify_all();
  }
  // Joining starts only after every worker has been told to stop, so they wind down side by side.
  for (auto& d : destinations_) {
    if (d->thread.joinable()) d->thread.join();
  }
}

void WebhookDispatcher::publish(const Alert& alert) {
  if (stopping_ || destinations_.empty()) return;
  auto item = std::make_shared<Item>();
  item->type = alert.type;
  item->node_id = alert.node_id;
  item->body = alert_body(alert, options_.server_name);
  if (!options_.secret.empty()) item->signature = alert_signature(options_.secret, item->body);
  // One id serves all URLs and all retries of this alert, which is what makes a repeat
  // recognizable.
  item->id = delivery_id();
  std::shared_ptr<const Item> shared = std::move(item);
  std::int64_t dropped = 0;
  for (auto& d : destinations_) {
    {
      std::lock_guard lk(d->mu);
      // The item being delivered has already left the queue, so it is neither counted nor dropped
      // here. Drops count per URL: one alert that meets three full queues adds 3.
      if (d->queue.size() >= options_.queue_size) {
        d->queue.pop_front();
        ++dropped;
      }
      d->queue.push_back(shared);
    }
    d->cv.notify_one();
  }
  if (dropped > 0) {
    dropped_ += static_cast<std::uint64_t>(dropped);
    if (registry_) registry_->add_alerts_dropped(dropped);
  }
}

WebhookDispatcher::Stats WebhookDispatcher::stats() const {
  return Stats{delivered_.load(), gave_up_.load(), dropped_.load()};
}

void WebhookDispatcher::run(Destination& d) {
  CURL* curl = curl_easy_init();
  for (;;) {
    std::shared_ptr<const Item> item;
    {
      std::unique_lock lk(d.mu);
      d.cv.wait(lk, [&] { return stopping_.load() || !d.queue.empty(); });
      if (stopping_) break;
      item = std::move(d.queue.front());
      d.queue.pop_front();
    }
    if (curl) {
      deliver(d, curl, *item);
    } else {
      ++gave_up_;
      console_error(fmt::format("Alert webhook {}: no HTTP client available", d.shown));
    }
  }
  if (curl) curl_easy_cleanup(curl);
}

void WebhookDispatcher::deliver(Destination& d, void* handle, const Item& item) {
  CURL* curl = static_cast<CURL*>(handle);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // The empty value makes libcurl leave out its own Expect: 100-continue, and with it the wait for
  // the receiver's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, fmt::format("X-Quellor-Event: {}", item.type).c_str());
  headers = curl_slist_append(headers, fmt::format("X-Quellor-Delivery: {}", item.id).c_str());
  if (!item.signature.empty()) {
    headers =
        curl_slist_append(headers, fmt::format("{}: {}", kSignatureHeader, item.signature).c_str());
  }
  const std::string agent = fmt::format("{} alerts", PRODUCT_TITLE);

  const auto started = Clock::now();
  double pause = options_.first_retry_sec;
  std::string last_failure;
  int attempt = 1;
  for (;; ++attempt) {
    const double left = options_.retry_window_sec - seconds_since(started);
    // An attempt gets no more than what is left of the window. The floor of 1 ms matters because
    // libcurl takes 0 as no timeout at all.
    const auto timeout_ms =
        static_cast<long>(std::max(1.0, std::min(options_.request_timeout_sec, left) * 1000));
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, d.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the body; run holds the item until deliver
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, item.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(item.body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(timeout_ms, static_cast<long>(options_.connect_timeout_sec * 1000)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    // Progress calls are off by default; without this line abort_when_stopping would not be
    // called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping_);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, as that is libcurl's default, so a 3xx answer counts as a
    // failure and is retried.
    if (rc == CURLE_OK && status >= 200 && status < 300) {
      ++delivered_;
      break;
    }
    if (stopping_) break;
    last_failure = rc == CURLE_OK ? fmt::format("HTTP {}", status) : curl_easy_strerror(rc);
    // Also gives up when the next pause would reach the end of the window. With the defaults,
    // eight attempts have seven pauses, from 0.25 s doubling to 16 s, 31.75 s in all. Requests
    // that time out at 10 s start the sixth attempt at 57.75 s, and it is the last.
    if (attempt >= options_.max_attempts ||
        seconds_since(started) + pause >= options_.retry_window_sec) {
      ++gave_up_;
      console_error(
          fmt::format("Alert webhook {}: gave up on {} for node {} after {} attempt(s) "
                      "(last: {})",
                      d.shown, item.type, item.node_id, attempt, last_failure));
      break;
    }
    std::unique_lock lk(d.mu);
    // Only stop() ends the pause early; a notify from publish finds the condition false and the
    // wait goes on.
    d.cv.wait_for(lk, std::chrono::duration<double>(pause), [&] { return stopping_.load(); });
    if (stopping_) break;
    pause *= 2;
  }
  curl_slist_free_all(headers);
}

}  // namespace quellor::server::alerts
