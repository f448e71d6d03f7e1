// Status words of a detection: the faded ones mark a signal that is no longer present.
#pragma once

#include <array>
#include <string_view>

namespace quellor::ingest {

inline constexpr std::string_view STATUS_ACTIVE = "ACTIVE";
inline constexpr std::string_view STATUS_INACTIVE = "INACTIVE";

inline constexpr std::array<std::string_view, 6> FADED_STATUSES = {"PASSED",  "INACTIVE", "FADED",
                                                                   "EXPIRED", "LOST",     "IDLE"};

// True for the six faded words (exact, upper case); any other word means present.
constexpr bool is_faded_status(std::string_view status) {
  for (auto word : FADED_STATUSES) {
    if (word == status) return true;
  }
  return false;
}

}  // namespace quellor::ingest
