#include "common/json.hpp"

namespace quellor {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

}  // namespace quellor
