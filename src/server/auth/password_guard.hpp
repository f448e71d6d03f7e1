// A salted PBKDF2-HMAC-SHA256 verifier for one configured password. The clear password is turned
// into a digest when the guard is built and is not kept; candidates are derived with the same salt
// and iteration count and compared with the digest in constant time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellor::server::auth {

class PasswordGuard {
 public:
  static constexpr int kIterations = 120000;
  static constexpr std::size_t kSaltBytes = 16;
  static constexpr std::size_t kDigestBytes = 32;

  // Builds the digest of `password` (untrimmed) under a fresh random salt. Throws
  // std::invalid_argument "<label> must be at least 4 characters long." when the password has
  // fewer than 4 characters after trimming. Throws std::runtime_error when the random source or
  // the key derivation fails.
  PasswordGuard(std::string_view password, std::string label);

  // False for an absent or empty candidate; otherwise derives the candidate's digest and compares
  // it with the stored one in constant time. Thread-safe (the guard is immutable after building).
  bool verify(const std::optional<std::string>& candidate) const;
  bool verify(std::string_view candidate) const;

  const std::string& label() const { return label_; }

 private:
  std::array<std::uint8_t, kDigestBytes> derive(std::string_view candidate) const;

  std::string label_;
  std::array<std::uint8_t, kSaltBytes> salt_{};
  std::array<std::uint8_t, kDigestBytes> digest_{};
};

}  // namespace quellor::server::auth
