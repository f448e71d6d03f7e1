// The in-process way of making the self-signed pair, with OpenSSL's certificate API.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include "server/tls/cert_files.hpp"
#include "server/tls/tls_context.hpp"

namespace quellor::server::tls {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

[[noreturn]] void fail(const std::string& step) {
  std::string detail = drain_openssl_errors();
  throw std::runtime_error(detail.empty() ? step : step + ": " + detail);
}

void check(int ok, const char* step) {
  if (ok != 1) fail(step);
}

// Adds `value` (an i2d-able extension structure) under `nid`, then frees it with `free_fn`.
template <class T>
void add_extension(X509* cert, int nid, T* value, bool critical, void (*free_fn)(T*),
                   const char* step) {
  int rc = X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE);
  free_fn(value);
  check(rc, step);
}

GENERAL_NAMES* alt_names(const SanNames& names) {
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  for (const auto& dns : names.dns) {
    for (unsigned char c : dns) {
      if (c >= 0x80) {
        GENERAL_NAMES_free(gens);
        throw std::runtime_error(
            fmt::format("alternative name {} is not ASCII (give its punycode form)", dns));
      }
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size()));
    GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(gens, gen);
  }
  for (const auto& ip : names.ips) {
    ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(ip.c_str());
    if (bytes == nullptr) {
      GENERAL_NAMES_free(gens);
      fail("cannot encode the alternative address " + ip);
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gen, GEN_IPADD, bytes);
    sk_GENERAL_NAME_push(gens, gen);
  }
  return gens;
}

// Writes `data` to a new file beside `path` with `mode` and renames it over `path`, so a reader
// never sees a half-written file and an old file's permissions never carry over.
void write_file_replacing(const std::string& path, const std::string& data, mode_t mode) {
  std::random_device rd;
  std::string tmp = fmt::format("{}.tmp-{}-{:08x}", path, ::getpid(), rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::runtime_error(fmt::format("cannot create {}: {}", tmp, std::strerror(errno)));
  }
  std::size_t off = 0;
  bool ok = true;
  while (ok && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  int err = errno;
  ok = ok && ::fsync(fd) == 0;
  if (!ok) err = errno;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return;
  if (ok) err = errno;
  ::unlink(tmp.c_str());
  throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(err)));
}

std::string pem_of(int (*write)(BIO*, void*), void* obj, const char* step) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || write(bio.get(), obj) != 1) fail(step);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

void generate_self_signed_in_process(const std::string& cert_path, const std::string& key_path,
                                     int days, const SanNames& names) {
  ERR_clear_error();
  PkeyPtr key(EVP_RSA_gen(2048));  // public exponent 65537
  if (!key) fail("cannot make the RSA key");

  X509Ptr cert(X509_new());
  if (!cert) fail("cannot allocate the certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3), "cannot set the certificate version");

  unsigned char serial_bytes[20];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes), "cannot draw the serial number");
  serial_bytes[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    fail("cannot set the serial number");
  }

  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -5 * 60) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400L) ==
          nullptr) {
    fail("cannot set the validity period");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = names.common_name();
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("QuellorServer"), -1, -1,
                                   0),
        "cannot set the organisation");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "cannot set the common name");
  check(X509_set_issuer_name(cert.get(), name), "cannot set the issuer");
  check(X509_set_pubkey(cert.get(), key.get()), "cannot set the public key");

  add_extension(cert.get(), NID_subject_alt_name, alt_names(names), false, GENERAL_NAMES_free,
                "cannot add the alternative names");
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  bc->ca = 0xFF;
  add_extension(cert.get(), NID_basic_constraints, bc, true, BASIC_CONSTRAINTS_free,
                "cannot add the basic constraints");
  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  for (int bit : {0 /* digitalSignature */, 2 /* keyEncipherment */, 5 /* keyCertSign */}) {
    ASN1_BIT_STRING_set_bit(usage, bit, 1);
  }
  add_extension(cert.get(), NID_key_usage, usage, true, ASN1_BIT_STRING_free,
                "cannot add the key usage");
  EXTENDED_KEY_USAGE* eku = EXTENDED_KEY_USAGE_new();
  sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
  add_extension(cert.get(), NID_ext_key_usage, eku, false, EXTENDED_KEY_USAGE_free,
                "cannot add the extended key usage");

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("cannot sign the certificate");

  std::string key_pem = pem_of(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey_traditional(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr,
                                                    0, nullptr, nullptr);
      },
      key.get(), "cannot encode the private key");
  std::string cert_pem =
      pem_of([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); },
             cert.get(), "cannot encode the certificate");
  write_file_replacing(key_path, key_pem, 0600);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  write_file_replacing(cert_path, cert_pem, 0644);
}

}  // namespace quellor::server::tls
