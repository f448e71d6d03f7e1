// Certificate files of HTTPS: alternative names, fingerprints, the self-signed pair made both
// ways, its reuse and regeneration, and the start-up choice of files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "server/deps.hpp"
#include "server/tls/cert_files.hpp"
#include "server/tls/https_setup.hpp"
#include "server/tls/san_names.hpp"

namespace quellor::server::tls {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("quellor-tls-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr load_cert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return x;
}

// The alternative names as "DNS:<name>" and "IP:<address>" texts, in certificate order.
std::vector<std::string> alt_names(X509* x) {
  std::vector<std::string> out;
  auto* gens =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" +
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {0};
      ::inet_ntop(g->d.iPAddress->length == 4 ? AF_INET : AF_INET6, g->d.iPAddress->data, text,
                  sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

int ext_critical(X509* x, int nid) {
  int loc = X509_get_ext_by_NID(x, nid, -1);
  return loc < 0 ? -1 : X509_EXTENSION_get_critical(X509_get_ext(x, loc));
}

std::string name_text(const X509_NAME* n) {
  char buf[256];
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

mode_t file_mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Checks what both ways of making the pair promise: names, extensions, signature, matching key.
void expect_self_signed_pair(const std::string& cert_path, const std::string& key_path,
                             const SanNames& names) {
  X509Ptr x = load_cert(cert_path);
  ASSERT_TRUE(x);
  std::vector<std::string> expected;
  for (const auto& d : names.dns) expected.push_back("DNS:" + d);
  for (const auto& i : names.ips) expected.push_back("IP:" + i);
  EXPECT_EQ(alt_names(x.get()), expected);
  EXPECT_EQ(name_text(X509_get_subject_name(x.get())), name_text(X509_get_issuer_name(x.get())));
  EXPECT_NE(name_text(X509_get_subject_name(x.get())).find("CN=" + names.common_name()),
            std::string::npos);
  EXPECT_NE(name_text(X509_get_subject_name(x.get())).find("O=QuellorServer"), std::string::npos);
  EXPECT_EQ(ext_critical(x.get(), NID_subject_alt_name), 0);
  EXPECT_EQ(ext_critical(x.get(), NID_basic_constraints), 1);
  EXPECT_EQ(ext_critical(x.get(), NID_key_usage), 1);
  EXPECT_EQ(ext_critical(x.get(), NID_ext_key_usage), 0);
  EXPECT_EQ(X509_check_ca(x.get()), 1);
  EXPECT_EQ(X509_get_key_usage(x.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);

  FILE* f = std::fopen(key_path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, "e", &e);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_check_private_key(x.get(), key), 1);
  EXPECT_EQ(X509_verify(x.get(), key), 1);
  EVP_PKEY_free(key);
  EXPECT_EQ(file_mode(key_path), 0600u);
}

TEST(SanNames, EntriesAreNormalizedAndListedOnce) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
  } cases[] = {
      {{" rx.local ", "", "   "}, {"rx.local"}, {}},
      {{"IP:10.0.0.2", "ip: 10.0.0.3", "Dns:Rx.Local", "dns:"},
       {"Rx.Local"},
       {"10.0.0.2", "10.0.0.3"}},
      {{"FE80:0:0:0:0:0:0:1", "fe80::1", "IP:FE80::0:1"}, {}, {"fe80::1"}},
      {{"rx.local", "rx.local", "RX.LOCAL"}, {"rx.local", "RX.LOCAL"}, {}},
      {{"10.0.0.256", "10.0.0", "1.2.3.4"}, {"10.0.0.256", "10.0.0"}, {"1.2.3.4"}},
  };
  for (const auto& c : cases) {
    SanNames n;
    for (const auto& e : c.entries) n.add(e);
    EXPECT_EQ(n.dns, c.dns);
    EXPECT_EQ(n.ips, c.ips);
  }
  SanNames n;
  for (const char* e : {"localhost", "127.0.0.1", "rx.local", "::1"}) n.add(e);
  EXPECT_EQ(n.subject_alt_name_text(), "DNS:localhost,DNS:rx.local,IP:127.0.0.1,IP:::1");
  EXPECT_EQ(n.common_name(), "rx.local");
  EXPECT_EQ(SanNames{}.common_name(), "localhost");
}

TEST(SanNames, ExtraNamesSplitAtCommas) {
  EXPECT_EQ(split_extra_names(" a , ,b,, IP:10.0.0.9 "),
            (std::vector<std::string>{"a", "b", "IP:10.0.0.9"}));
  EXPECT_TRUE(split_extra_names("").empty());
  EXPECT_TRUE(split_extra_names(" , ").empty());
}

TEST(SanNames, CollectedNamesStartWithLocalhostAndEndWithTheExtras) {
  SanNames n = collect_auto_sans(
      {"IP:192.168.77.5, DNS:nodes.lan.example", "nodes.lan.example", "localhost"});
  ASSERT_GE(n.dns.size(), 2u);
  EXPECT_EQ(n.dns[0], "localhost");
  EXPECT_EQ(n.dns.back(), "nodes.lan.example");
  EXPECT_EQ(std::count(n.dns.begin(), n.dns.end(), "nodes.lan.example"), 1);
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(n.dns[1], host);
  ASSERT_GE(n.ips.size(), 3u);
  EXPECT_EQ(n.ips[0], "127.0.0.1");
  EXPECT_EQ(n.ips[1], "::1");
  EXPECT_EQ(n.ips.back(), "192.168.77.5");
  for (const auto& ip : n.ips) EXPECT_EQ(ip.find('%'), std::string::npos) << ip;
}

TEST(CertFingerprint, Sha256OfTheDerBytesOrEmpty) {
  TempDir dir;
  SanNames names;
  names.add("localhost");
  generate_self_signed_in_process(dir / "c.pem", dir / "k.pem", 30, names);
  X509Ptr x = load_cert(dir / "c.pem");
  unsigned char md[32];
  unsigned int len = 0;
  ASSERT_EQ(X509_digest(x.get(), EVP_sha256(), md, &len), 1);
  std::string expected;
  for (unsigned i = 0; i < len; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
    expected += b;
  }
  std::string fp = get_cert_sha256(dir / "c.pem");
  EXPECT_EQ(fp, expected);
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));

  const std::string pem = read_file(dir / "c.pem");
  write_file(dir / "trailing.pem", pem + "\n\n  \n");
  EXPECT_EQ(get_cert_sha256(dir / "trailing.pem"), expected);
  struct Bad {
    const char* label;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"blank line first", "\n" + pem},
      {"no end marker", pem.substr(0, pem.find("-----END"))},
      {"key instead", read_file(dir / "k.pem")},
      {"not base64", "-----BEGIN CERTIFICATE-----\nAB=C\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& b : bad) {
    write_file(dir / "bad.pem", b.text);
    EXPECT_EQ(get_cert_sha256(dir / "bad.pem"), "") << b.label;
  }
  EXPECT_EQ(get_cert_sha256(dir / "missing.pem"), "");
}

TEST(SelfSignedCert, InProcessPairHasTheNamesAndExtensions) {
  TempDir dir;
  SanNames names;
  for (const char* e : {"localhost", "rx-host", "127.0.0.1", "::1", "10.1.2.3"}) names.add(e);
  const std::string cert = dir / "sub/c.pem";
  const std::string key = dir / "k.pem";
  fs::create_directories(fs::path(cert).parent_path());
  std::time_t before = std::time(nullptr);
  generate_self_signed_in_process(cert, key, 365, names);
  expect_self_signed_pair(cert, key, names);
  EXPECT_EQ(read_file(key).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  X509Ptr x = load_cert(cert);
  EXPECT_EQ(name_text(X509_get_subject_name(x.get())), "/O=QuellorServer/CN=rx-host");
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(x.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 159);
  EXPECT_GT(BN_num_bits(serial), 64);  // drawn from 20 random bytes
  BN_free(serial);
  // Valid from 5 minutes before it was made, for 365 days.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())),
            1);
  EXPECT_EQ(days * 86400 + secs, 365 * 86400 + 300);
  std::time_t not_before_at_most = before - 300 + 5;
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(x.get()), &not_before_at_most), 0);
}

TEST(SelfSignedCert, CommandLinePairHasTheNamesAndExtensions) {
  std::string openssl = find_in_path("openssl");
  ASSERT_NE(openssl, "") << "the openssl tool is needed (scripts/install-deps.sh installs it)";
  TempDir dir;
  SanNames names;
  for (const char* e : {"localhost", "rx-host", "127.0.0.1", "::1", "fd00::7"}) names.add(e);
  generate_self_signed_with_cli(openssl, dir / "c.pem", dir / "k.pem", 365, names);
  expect_self_signed_pair(dir / "c.pem", dir / "k.pem", names);
  EXPECT_EQ(file_mode(dir / "c.pem"), 0644u);
  EXPECT_FALSE(fs::exists(dir / ("k.pem.tmp-" + std::to_string(::getpid()))));

  EXPECT_THROW(generate_self_signed_with_cli("", dir / "c2.pem", dir / "k2.pem", 365, names),
               std::runtime_error);
  try {
    generate_self_signed_with_cli("/bin/false", dir / "c2.pem", dir / "k2.pem", 365, names);
    ADD_FAILURE() << "a failing tool was taken for success";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("exit status 1"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "c2.pem"));
  EXPECT_FALSE(fs::exists(dir / "k2.pem"));
}

TEST(SelfSignedCert, ReusedAsTheyAreUnlessRegenerationIsForced) {
  TempDir dir;
  const std::string cert = dir / "nested/deeper/c.pem";
  const std::string key = dir / "keys/k.pem";
  auto paths = ensure_self_signed_cert(cert, key, 365, {"10.20.30.40"});
  EXPECT_EQ(paths, std::make_pair(cert, key));
  const std::string first = read_file(cert);
  EXPECT_TRUE(contains(alt_names(load_cert(cert).get()), "IP:10.20.30.40"));
  EXPECT_EQ(file_mode(key), 0600u);

  ensure_self_signed_cert(cert, key, 365, {"other.example"});
  EXPECT_EQ(read_file(cert), first);
  // Existing files are not even checked.
  write_file(key, "not a key");
  ensure_self_signed_cert(cert, key);
  EXPECT_EQ(read_file(key), "not a key");

  ::chmod(key.c_str(), 0644);
  ensure_self_signed_cert(cert, key, 365, {"IP:192.168.77.5, DNS:nodes.lan.example"}, true);
  EXPECT_NE(read_file(cert), first);
  auto alt = alt_names(load_cert(cert).get());
  for (const char* n :
       {"DNS:localhost", "IP:127.0.0.1", "IP:::1", "IP:192.168.77.5", "DNS:nodes.lan.example"}) {
    EXPECT_TRUE(contains(alt, n)) << n;
  }
  EXPECT_FALSE(contains(alt, "IP:10.20.30.40"));
  EXPECT_EQ(file_mode(key), 0600u);
}

TEST(SelfSignedCert, BothWaysFailingStopsWithTheGenerationError) {
  TempDir dir;
  fs::create_directories(dir / "key-is-a-directory");
  try {
    ensure_self_signed_cert(dir / "c.pem", dir / "key-is-a-directory", 365, {}, true);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.rfind("Could not generate self-signed TLS certificate", 0), 0u) << msg;
    EXPECT_NE(msg.find("openssl"), std::string::npos) << msg;
  }
}

TEST(HttpsSetup, ChoosesSuppliedFilesOrTheSelfSignedPair) {
  TempDir dir;
  // --ssl-self-signed with names: made at the given paths.
  ServerConfig made;
  made.ssl_self_signed = true;
  made.ssl_cert = dir / "a.pem";
  made.ssl_key = dir / "a.key";
  made.ssl_san = "rx.lan";
  HttpsSetup a = setup_https(made);
  EXPECT_EQ(a.cert_path, dir / "a.pem");
  EXPECT_EQ(a.cert_sha256, get_cert_sha256(dir / "a.pem"));
  EXPECT_EQ(a.cert_sha256.size(), 95u);
  ASSERT_TRUE(a.context);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(a.context->native()), TLS1_2_VERSION);
  EXPECT_EQ(a.context->handshake_timeout_sec(), 15.0);
  EXPECT_TRUE(contains(alt_names(load_cert(dir / "a.pem").get()), "DNS:rx.lan"));

  // Supplied certificate and key (no --https): used as they are, nothing generated.
  made.ssl_cert = dir / "b.pem";
  made.ssl_key = dir / "b.key";
  setup_https(made);
  ServerConfig supplied;
  supplied.ssl_cert = dir / "b.pem";
  supplied.ssl_key = dir / "b.key";
  const std::string b_pem = read_file(dir / "b.pem");
  HttpsSetup b = setup_https(supplied);
  EXPECT_EQ(b.cert_sha256, get_cert_sha256(dir / "b.pem"));
  EXPECT_EQ(read_file(dir / "b.pem"), b_pem);

  struct Bad {
    const char* label;
    std::string cert, key, ca;
    bool https;
    std::string message;
  } bad[] = {
      {"certificate only with --https", dir / "b.pem", "", "", true,
       "HTTPS enabled but certificate or key not found: cert=" + dir / "b.pem" +
           ", key=quellor_key.pem"},
      {"missing files", dir / "none.pem", dir / "none.key", "", false,
       "HTTPS enabled but certificate or key not found: cert=" + dir / "none.pem" +
           ", key=" + dir / "none.key"},
      {"mismatched pair", dir / "a.pem", dir / "b.key", "", false,
       "The TLS private key does not belong to the certificate: cert=" + dir / "a.pem" +
           ", key=" + dir / "b.key"},
      {"key is a certificate", dir / "a.pem", dir / "b.pem", "", false,
       "Cannot load the TLS private key " + dir / "b.pem"},
      {"missing CA bundle", dir / "a.pem", dir / "a.key", dir / "none-ca.pem", false,
       "Cannot load the TLS CA bundle " + dir / "none-ca.pem"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.label);
    ServerConfig cfg;
    cfg.https = c.https;
    cfg.ssl_cert = c.cert;
    cfg.ssl_key = c.key;
    cfg.ssl_ca = c.ca;
    try {
      setup_https(cfg);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // A CA bundle that exists is loaded.
  ServerConfig with_ca = supplied;
  with_ca.ssl_ca = dir / "a.pem";
  EXPECT_NO_THROW(setup_https(with_ca));
}

}  // namespace
}  // namespace quellor::server::tls
