// PasswordGuard: PBKDF2-HMAC-SHA256 through OpenSSL, salt from RAND_bytes, CRYPTO_memcmp.
#include "server/auth/password_guard.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "common/text.hpp"

namespace quellor::server::auth {

// Turns one configured password into a salted digest at construction and checks later candidates
// against it. The salt has to be drawn before derive() runs, because derive() reads it from the
// member. verify() repeats the derivation with that same salt, so each non-empty candidate costs
// the full iteration count.
PasswordGuard::PasswordGuard(std::string_view password, std::string label)
    : label_(std::move(label)) {
  // Only the length test trims: "abcd " passes with 4 characters, but its digest includes the
  // space, so a candidate must carry it too.
  if (utf8_length(trim(std::string(password))) < 4) {
    throw std::invalid_argument(label_ + " must be at least 4 characters long.");
  }
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
    throw std::runtime_error("Secure random source failed while building the " + label_ +
                             " guard.");
  }
  digest_ = derive(password);
}

std::array<std::uint8_t, PasswordGuard::kDigestBytes> PasswordGuard::derive(
    std::string_view candidate) const {
  std::array<std::uint8_t, kDigestBytes> out{};
  if (PKCS5_PBKDF2_HMAC(candidate.data(), static_cast<int>(candidate.size()), salt_.data(),
                        static_cast<int>(salt_.size()), kIterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("Key derivation failed for the " + label_ + " guard.");
  }
  return out;
}

bool PasswordGuard::verify(std::string_view candidate) const {
  // Answers before the costly derivation.
  if (candidate.empty()) return false;
  const auto got = derive(candidate);
  return CRYPTO_memcmp(got.data(), digest_.data(), digest_.size()) == 0;
}

bool PasswordGuard::verify(const std::optional<std::string>& candidate) const {
  return candidate ? verify(std::string_view(*candidate)) : false;
}

}  // namespace quellor::server::auth
