// The route index: every method and path the server answers, each with its login gate and
// whether the ingest-only listener answers it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace quellor::server {
struct HandlerContext;
}

namespace quellor::server::http {

enum class Gate {
  Public,           // never checked
  Session,          // browser page: redirect to /login without a session cookie
  Api,              // 401 without a session cookie or an API credential header
  ApiPublicIngest,  // like Api, but open when public ingest is allowed
};

// Route handlers receive the shared context of the listener that took the request.
using Handler = std::function<void(const HandlerContext&, const Request&, ResponseWriter&)>;

struct Route {
  std::string method;
  std::string path;
  Gate gate = Gate::Api;
  bool ingest_listener = false;
  Handler handler;
};

class Router {
 public:
  // Registers a gated route. Gate::Public is refused here: public routes go through add_public,
  // so nothing becomes public by accident.
  void add(const std::string& method, const std::string& path, Gate gate, bool ingest_listener,
           Handler handler);
  void add_public(const std::string& method, const std::string& path, bool ingest_listener,
                  Handler handler);
  // Exact match on method and path (no decoding, no trailing-slash folding), or nullptr.
  const Route* find(const std::string& method, const std::string& path) const;
  const std::map<std::pair<std::string, std::string>, Route>& routes() const { return routes_; }

 private:
  std::map<std::pair<std::string, std::string>, Route> routes_;
};

}  // namespace quellor::server::http
