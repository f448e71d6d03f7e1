// Alert bodies, their signature and the URL forms logs may show.
#include "server/alerts/alert.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quellor::server::alerts {
namespace {

// RFC 4231 test cases 1 and 2: the signature is the plain HMAC-SHA256 of the body bytes.
TEST(AlertTest, SignatureIsHmacSha256OfTheBody) {
  EXPECT_EQ(alert_signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The count constructor builds a key of twenty 0x0b bytes. In both checks the expected string is
  // "sha256=" followed by the digest in lowercase hex.
  EXPECT_EQ(alert_signature(std::string(20, '\x0b'), "Hi There"),
            "sha256=b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(AlertTest, BodiesOfPresenceAndNodeAlerts) {
  // The initializer order differs from the body order: event_epoch is the third member here but
  // comes after match_tag in the JSON. The empty last heartbeat leaves no key at all in the exact
  // text expected below.
  Alert gone{"DISAPPEARED", "rx-1", 1700000000.5, 433.92, "1-1000 MHz", "LORA", std::nullopt};
  EXPECT_EQ(alert_body(gone, "station-7"),
            R"({"type":"DISAPPEARED","node_id":"rx-1","freq_mhz":433.92,"band":"1-1000 MHz",)"
            R"("match_tag":"LORA","event_epoch":1700000000.5,"server":"station-7",)"
            R"("product":"Quellor-Server V2.8"})");
  Alert offline{"OFFLINE", "rx-\"2\"", 1700000100.0, std::nullopt, {}, {}, 1699999980.0};
  // Parsing the body back shows that the quotes inside the node id were escaped, since an
  // unescaped quote would end the string early. An absent frequency must drop its key, not write
  // null.
  const Json j = parse_json_text(alert_body(offline, "station-7"));
  EXPECT_EQ(j.at("node_id"), "rx-\"2\"");
  EXPECT_FALSE(j.contains("freq_mhz"));
  EXPECT_EQ(j.at("last_heartbeat_epoch"), 1699999980.0);
}

TEST(AlertTest, UrlsAreCheckedAndShownWithoutTheirSecrets) {
  struct Case {
    const char* url;
    bool valid;
    const char* shown;
  };
  const Case cases[] = {
      {"https://hooks.example/services/T0/B0/secret-token", true, "https://hooks.example"},
      {"http://user:pw@10.0.0.5:9000/hook?key=abc#x", true, "http://10.0.0.5:9000"},
      {"HTTPS://Example.org", true, "HTTPS://Example.org"},
      {"https://", false, "https://"},
      {"http://:80/x", false, "http://:80"},
      {"http://host/with space", false, "http://host"},
      {"file:///etc/passwd", false, "(not an http URL)"},
      {"hooks.example/x", false, "(not an http URL)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(is_webhook_url(tc.url), tc.valid);
    // The shown form is checked for rejected URLs too: user info, path, query and fragment go,
    // while scheme, host and port stay as written, including their case.
    EXPECT_EQ(redacted_url(tc.url), tc.shown);
  }
}

}  // namespace
}  // namespace quellor::server::alerts
