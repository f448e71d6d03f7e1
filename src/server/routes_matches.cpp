// Match hits versus past.
//
//   GET /api/history/matches    per-tag and per-node comparison with a past baseline
//
// Not cached and not subject to the memory budget: the document grows with the number of
// nodes, tags and snapshots, never with the number of signals.
#include "server/routes_matches.hpp"

#include <optional>
#include <string>
#include <vector>

#include "analytics/match_comparison.hpp"
#include "common/text.hpp"
#include "server/handler.hpp"
#include "storage/signal_database.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

namespace {

// "matches": comma-separated tags, each trimmed, empty entries dropped; none left means every
// tag.
std::optional<std::vector<std::string>> selected_matches(const Request& req) {
  const std::optional<std::string> raw = req.param("matches");
  if (!raw) return std::nullopt;
  std::vector<std::string> tags;
  std::string_view rest = *raw;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string tag = trim(rest.substr(0, comma));
    if (!tag.empty()) tags.push_back(std::move(tag));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (tags.empty()) return std::nullopt;
  return tags;
}

void match_comparison(const HandlerContext& ctx, const Request& req, ResponseWriter& w) {
  analytics::MatchComparisonRequest r;
  r.selected_matches = selected_matches(req);
  r.compare_mode = req.param("compare_mode").value_or(std::string(analytics::BASELINE_PREVIOUS));
  if (const std::int64_t id = req.int_param("snapshot_id", 0); id != 0) r.snapshot_id = id;
  r.active_window_sec = req.float_param("active_window_sec").value_or(DEFAULT_ACTIVE_WINDOW_SEC);
  r.node_id = req.param("node_id").value_or(std::string(analytics::NODE_SCOPE_ALL_SEPARATED));
  w.send_json(analytics::compute_match_hits_comparison(*ctx.db, r));
}

}  // namespace

void register_match_routes(http::Router& router) {
  router.add("GET", "/api/history/matches", Gate::Api, false, match_comparison);
}

}  // namespace quellor::server
