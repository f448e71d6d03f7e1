/*
 * Checks that a guard accepts its password exactly as given, with outer blanks and letter case,
 * and that an absent or empty candidate fails like a wrong one. A password that is too short is
 * refused at construction, by an exception that carries the caller's label.
 */
#include "server/auth/password_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

using quellor::server::auth::PasswordGuard;

TEST(PasswordGuard, VerifiesOnlyTheExactPassword) {
  const PasswordGuard guard(" s3cret ", "Website login password");
  struct Case {
    std::optional<std::string> candidate;
    bool ok;
  };
  const Case cases[] = {
      {std::string(" s3cret "), true},  // the untrimmed password is the one digested
      {std::string("s3cret"), false},   {std::string(" s3cret"), false},
      {std::string(" S3CRET "), false}, {std::string(""), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard.verify(c.candidate), c.ok) << (c.candidate ? *c.candidate : "<absent>");
  }
}

TEST(PasswordGuard, RefusesShortPasswordsWithItsLabel) {
  // Outer blanks do not count towards the length: "  ab  " has 6 characters but only 2 after
  // trimming.
  for (const char* pw : {"", "abc", "  ab  ", "\t\t\t"}) {
    try {
      PasswordGuard guard(pw, "DB clean password");
      ADD_FAILURE() << "accepted '" << pw << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "DB clean password must be at least 4 characters long.");
    }
  }
  EXPECT_NO_THROW(PasswordGuard("äöüß", "DB clean password"));  // 4 code points, 8 bytes
}
