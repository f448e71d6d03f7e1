/*
 * Keeps the routes in a map keyed by method and path, so one path can have a separate entry for
 * each method. Registration rejects mistakes with logic_error; lookup is a plain map search that
 * returns the stored gate for the caller to act on.
 */
#include "server/http/router.hpp"

#include <cassert>
#include <stdexcept>

namespace quellor::server::http {

void Router::add(const std::string& method, const std::string& path, Gate gate,
                 bool ingest_listener, Handler handler) {
  if (gate == Gate::Public) throw std::logic_error("public routes are registered with add_public");
  auto key = std::make_pair(method, path);
  // Without this check the assignment below would silently replace the earlier route and its gate.
  if (routes_.count(key)) throw std::logic_error("route registered twice: " + method + " " + path);
  routes_[key] = Route{method, path, gate, ingest_listener, std::move(handler)};
}

void Router::add_public(const std::string& method, const std::string& path, bool ingest_listener,
                        Handler handler) {
  auto key = std::make_pair(method, path);
  if (routes_.count(key)) throw std::logic_error("route registered twice: " + method + " " + path);
  routes_[key] = Route{method, path, Gate::Public, ingest_listener, std::move(handler)};
}

const Route* Router::find(const std::string& method, const std::string& path) const {
  auto it = routes_.find({method, path});
  // The pointer refers into the map and stays valid when further routes are added, as map nodes do
  // not move.
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace quellor::server::http
