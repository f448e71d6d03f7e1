// The JSON body of one flush, written straight into a string (no document in between, so a
// node in fast mode spends its time waiting for the server, not formatting).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nodesim/options.hpp"
#include "nodesim/sweep_model.hpp"

namespace quellor::nodesim {

// What the node says about itself and the sweep in every flush.
struct FlushHeader {
  std::string_view node_id;  // letters, digits, '-', '_' and '.' only (no escaping is done)
  double lat = 0.0;
  double lon = 0.0;
  double alt = 0.0;
  double clock_offset_sec = 0.0;  // what the node adds to its clock to get the server's
  SweepMode mode = SweepMode::kPass;
  std::int64_t pass = 1;        // the node's pass (sweep) number, from 1
  bool sweep_complete = false;  // this flush ends the pass
};

// Writes {"node_id":..., "node_gps":{...}, "client_clock_offset_sec":..., ["sweep_id":...,]
// ["sweep_complete":true,] "signals":[record, ...]}. Records carry the frequency, power, noise
// floor, bandwidth, hits, match tag, status (ACTIVE, or FADED with faded_pass outside kWrap
// mode), the pass number in kPass mode, the capture time on the node's clock and the node's
// position.
class PayloadWriter {
 public:
  // `captured_epoch` is the node's (offset) clock at capture, in epoch seconds.
  PayloadWriter(const FlushHeader& header, double captured_epoch);

  void add(const Detection& d);
  // Adds `d` only when the finished body would still be at most `max_body_bytes` long;
  // returns whether it was added.
  bool try_add(const Detection& d, std::size_t max_body_bytes);
  // Closes the body and hands it over; the writer must not be used afterwards.
  std::string finish();

  std::size_t size() const { return body_.size(); }
  std::size_t records() const { return records_; }
  // Bytes finish() adds.
  static constexpr std::size_t kClosingBytes = 2;

 private:
  FlushHeader header_;
  double captured_epoch_;
  std::string body_;
  std::size_t records_ = 0;
};

// One whole flush body.
std::string build_payload(const FlushHeader& header, double captured_epoch,
                          const std::vector<Detection>& detections);

}  // namespace quellor::nodesim
