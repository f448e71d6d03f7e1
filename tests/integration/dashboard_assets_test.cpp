// The dashboard over HTTP: one self-contained page at / and /index.html, and the vendored map
// library under /dist/ (public, by exact path, with its content types).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "http_client.hpp"
#include "server/http/router.hpp"
#include "test_server.hpp"

namespace quellor::testing {
namespace {

TEST(DashboardAssets, LibraryFilesAreServedPubliclyWithTheirTypes) {
  TestServer s;
  struct Case {
    const char* path;
    const char* type;
    const char* starts_with;
  } cases[] = {
      {"/dist/leaflet.js", "application/javascript; charset=utf-8", "/* @preserve\n * Leaflet 1.9.4"},
      {"/dist/leaflet.css", "text/css; charset=utf-8", "/* required styles */"},
      {"/dist/images/layers.png", "image/png", "\x89PNG\r\n"},
      {"/dist/images/marker-icon-2x.png", "image/png", "\x89PNG\r\n"},
  };
  for (const auto& c : cases) {
    auto r = http_request("GET", s.url(c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
    EXPECT_EQ(r.body.rfind(c.starts_with, 0), 0u) << c.path;
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size())) << c.path;
  }
  for (const char* path : {"/dist/", "/dist/nothing.js", "/dist/images/layers.PNG"}) {
    EXPECT_EQ(http_request("GET", s.url(path)).status, 404) << path;
  }
  // Library code carries no data: every /dist/ route is public, and only GET is answered.
  std::set<std::string> dist;
  for (const auto& [key, route] : s.app().ctx->router->routes()) {
    if (route.path.rfind("/dist/", 0) != 0) continue;
    EXPECT_EQ(route.method, "GET");
    EXPECT_EQ(route.gate, server::http::Gate::Public) << route.path;
    EXPECT_FALSE(route.ingest_listener) << route.path;
    dist.insert(route.path);
  }
  EXPECT_EQ(dist.size(), 7u);
}

TEST(DashboardAssets, PageIsOneSelfContainedDocument) {
  TestServer s;
  auto root = http_request("GET", s.url("/"));
  auto index = http_request("GET", s.url("/index.html"));
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(index.body, root.body);
  const std::string& page = root.body;
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(page.find("<title>Quellor-Server V2.8</title>"), std::string::npos);
  // Every part was inlined, in order: no marker is left, the start-up script comes last.
  EXPECT_EQ(page.find("/*INLINE:"), std::string::npos);
  const auto core = page.find("// web/dashboard/core.js");
  const auto start = page.find("// web/dashboard/start.js");
  ASSERT_NE(core, std::string::npos);
  ASSERT_NE(start, std::string::npos);
  EXPECT_LT(core, start);
  // The only other hosts named are the two map tile services.
  const std::regex url(R"(https?://([^/'"\s]+))");
  std::set<std::string> hosts;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), url); it != std::sregex_iterator();
       ++it) {
    hosts.insert((*it)[1]);
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"{s}.tile.opentopomap.org", "tile.openstreetmap.org",
                                          "www.w3.org"}));
}

}  // namespace
}  // namespace quellor::testing
