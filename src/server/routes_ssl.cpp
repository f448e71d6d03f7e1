#include "server/routes_ssl.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quellor::server {

using http::Request;
using http::ResponseWriter;

namespace {

// The certificate file as it is on disk, or nullopt when HTTPS is off or the file is gone.
std::optional<std::string> served_certificate(const HandlerContext& ctx) {
  if (!ctx.https_enabled || ctx.ssl_cert_path.empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ctx.ssl_cert_path, ec)) return std::nullopt;
  std::ifstream in(ctx.ssl_cert_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

void register_ssl_routes(http::Router& router) {
  router.add_public(
      "GET", "/api/ssl/cert", /*ingest_listener=*/true,
      [](const HandlerContext& ctx, const Request&, ResponseWriter& w) {
        auto pem = served_certificate(ctx);
        if (!pem) {
          w.send_json(Json{{"ok", false}, {"error", "HTTPS is not enabled on this server."}}, 404);
          return;
        }
        w.send_bytes(*pem, "application/x-pem-file", "attachment; filename=\"quellor_cert.pem\"");
      });
}

}  // namespace quellor::server
