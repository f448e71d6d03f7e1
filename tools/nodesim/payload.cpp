/*
 * Builds a flush body by appending to one string. The constructor writes the node's fields and
 * opens the signals array, add() appends records, and finish() closes array and object, so the
 * text is valid JSON only after finish(). The header's sweep mode decides which pass fields
 * appear.
 */
#include "nodesim/payload.hpp"

#include <fmt/format.h>

#include <iterator>

namespace quellor::nodesim {

PayloadWriter::PayloadWriter(const FlushHeader& header, double captured_epoch)
    : header_(header), captured_epoch_(captured_epoch) {
  auto out = std::back_inserter(body_);
  // Doubled braces are fmt's escape for a literal brace.
  fmt::format_to(out,
                 "{{\"node_id\":\"{}\",\"node_gps\":{{\"lat\":{:.6f},\"lon\":{:.6f},"
                 "\"alt\":{:.1f},\"gps_mode\":\"3D\"}},\"client_clock_offset_sec\":{:.3f},",
                 header.node_id, header.lat, header.lon, header.alt, header.clock_offset_sec);
  if (header.mode == SweepMode::kSweepId) fmt::format_to(out, "\"sweep_id\":{},", header.pass);
  // In kWrap mode even a completing flush goes unmarked, as the server finds sweep ends itself.
  if (header.mode != SweepMode::kWrap && header.sweep_complete) body_ += "\"sweep_complete\":true,";
  body_ += "\"signals\":[";
}

void PayloadWriter::add(const Detection& d) {
  auto out = std::back_inserter(body_);
  if (records_ > 0) body_ += ',';
  fmt::format_to(out,
                 "{{\"freq_mhz\":{:.6f},\"power_db\":{:.2f},\"noise_floor_db\":{:.2f},"
                 "\"bandwidth_khz\":{:.1f},\"hits\":{},\"match_tag\":\"{}\",",
                 d.freq_mhz, d.power_db, d.noise_floor_db, d.bandwidth_khz, d.hits, d.match_tag);
  if (!d.faded) {
    body_ += "\"status\":\"ACTIVE\",";
  } else if (header_.mode == SweepMode::kWrap) {
    body_ += "\"status\":\"FADED\",";  // a pass number would switch off wrap detection
  } else {
    fmt::format_to(out, "\"status\":\"FADED\",\"faded_pass\":{},", header_.pass);
  }
  if (header_.mode == SweepMode::kPass) fmt::format_to(out, "\"last_pass\":{},", header_.pass);
  fmt::format_to(out, "\"captured_epoch\":{:.3f},\"lat\":{:.6f},\"lon\":{:.6f}}}", captured_epoch_,
                 header_.lat, header_.lon);
  ++records_;
}

bool PayloadWriter::try_add(const Detection& d, std::size_t max_body_bytes) {
  const std::size_t before = body_.size();
  add(d);
  // The record is written first and measured afterwards, with room kept for the closing "]}". With
  // a limit of 1000, a body of 998 bytes still fits.
  if (body_.size() + kClosingBytes <= max_body_bytes) return true;
  // Cutting back also removes the comma add() wrote, leaving the body as before.
  body_.resize(before);
  --records_;
  return false;
}

std::string PayloadWriter::finish() {
  body_ += "]}";
  return std::move(body_);
}

std::string build_payload(const FlushHeader& header, double captured_epoch,
                          const std::vector<Detection>& detections) {
  PayloadWriter w(header, captured_epoch);
  for (const Detection& d : detections) w.add(d);
  return w.finish();
}

}  // namespace quellor::nodesim
