// Manual ordering of signals.
#include "analytics/reorder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/lenient.hpp"
#include "common/text.hpp"

namespace quellor::analytics {
namespace {

// Turns a reorder request into sort_order values, either from a full list of ids or by moving one
// signal a step or to an end. reorder_signals picks the form by whether ordered_ids is an array,
// and parse_ordered_ids checks the whole list before a transaction opens. A move reads the current
// order, changes it and writes it back within one write transaction. Both forms raise the database
// version after their transaction returns, so a failed one leaves it alone.
constexpr const char* kMoveUsage =
    "Provide 'ordered_ids' or {'id': int, 'direction': 'up'|'down'|'top'|'bottom'}.";

// `index` is 0-based; the message names the 1-based position, as the order does.
[[noreturn]] void bad_element(std::size_t index, const Json& element, const std::string& why) {
  throw ClientBadRequestError("ordered_ids must contain integers: position " +
                              std::to_string(index + 1) + " (" + dump_json(element) + ") " + why);
}

// Python int() of a text: optional sign and decimal digits, surrounding white space allowed.
std::optional<std::int64_t> parse_int_text(std::string_view text, bool& overflow) {
  text = trim_view(text);
  // Separates the two failures: an empty result with the flag set means out of range, without it
  // not an integer.
  overflow = false;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches blank text and a lone sign; a second sign, as in "+-5", fails the digit test below.
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The negative side reaches one further, 2^63 against 2^63 - 1.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the magnitude cannot wrap. For a positive text at
    // 922337203685477580, a next digit 7 still fits and 8 does not.
    if (magnitude > (limit - digit) / 10) {
      overflow = true;
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // A magnitude of 2^63 has no positive int64 form to negate, so the minimum is returned
    // directly.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

std::string direction_text(const Json& v) {
  if (v.is_null()) return "";
  // Other JSON types become their dumped text, which matches no direction and so ends in the usage
  // error.
  return to_lower(v.is_string() ? v.get<std::string>() : dump_json(v));
}

}  // namespace

std::vector<std::int64_t> parse_ordered_ids(const Json& ordered_ids) {
  std::vector<std::int64_t> ids;
  ids.reserve(ordered_ids.size());
  std::size_t index = 0;
  for (const Json& e : ordered_ids) {
    switch (e.type()) {
      case Json::value_t::number_integer:
        ids.push_back(e.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned: {
        const auto u = e.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          bad_element(index, e, "is out of range");
        }
        ids.push_back(static_cast<std::int64_t>(u));
        break;
      }
      case Json::value_t::number_float: {
        const double t = std::trunc(e.get<double>());
        // 2^63 is the first double beyond the int64 range.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
          bad_element(index, e, "is out of range");
        }
        ids.push_back(static_cast<std::int64_t>(t));
        break;
      }
      case Json::value_t::string: {
        bool overflow = false;
        auto v = parse_int_text(e.get_ref<const std::string&>(), overflow);
        if (!v) bad_element(index, e, overflow ? "is out of range" : "is not an integer text");
        ids.push_back(*v);
        break;
      }
      default:
        bad_element(index, e, "is not a number or an integer text");
    }
    ++index;
  }
  return ids;
}

Json reorder_signals(storage::SignalDatabase& db, const Json& payload) {
  const Json* ordered = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("ordered_ids");
    // An array takes precedence over id and direction, even when empty; any other type falls
    // through to the move form.
    if (it != payload.end() && it->is_array()) ordered = &*it;
  }

  if (ordered) {
    const std::vector<std::int64_t> ids = parse_ordered_ids(*ordered);
    std::vector<storage::Params> rows;
    rows.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Values follow the placeholders, position first: [7, 3] gives (1, 7) and (2, 3).
      rows.push_back({static_cast<std::int64_t>(i + 1), ids[i]});
    }
    db.write_txn([&](storage::Connection& conn) {
      conn.execute_many("UPDATE signals SET sort_order = ? WHERE id = ?", rows);
    });
    db.bump_db_version();
    Json result = Json::object();
    result["ok"] = true;
    result["reordered"] = ids.size();
    return result;
  }

  const Json none;
  // Returns a reference into the payload or to `none`, so a payload that is not an object reads as
  // null fields and gets the usage error.
  auto field = [&](const char* key) -> const Json& {
    if (!payload.is_object()) return none;
    auto it = payload.find(key);
    return it == payload.end() ? none : *it;
  };
  const std::int64_t id = safe_int(field("id"), 0).value_or(0);
  const std::string direction = direction_text(field("direction"));
  if (id <= 0 ||
      (direction != "up" && direction != "down" && direction != "top" && direction != "bottom")) {
    throw ClientBadRequestError(kMoveUsage);
  }

  db.write_txn([&](storage::Connection& conn) {
    struct Entry {
      std::int64_t id;
      std::optional<std::int64_t> sort_order;
    };
    std::vector<Entry> order;
    conn.for_each_chunk("SELECT id, sort_order FROM signals ORDER BY sort_order ASC, id ASC", {},
                        storage::kDefaultChunkRows, [&](std::vector<storage::Row>& block) {
                          for (const storage::Row& r : block) {
                            order.push_back({r[0].as_int().value_or(0), r[1].as_int()});
                          }
                        });
    auto pos = std::find_if(order.begin(), order.end(), [&](const Entry& e) { return e.id == id; });
    if (pos == order.end()) {
      throw ClientBadRequestError("Signal id " + std::to_string(id) + " not found.");
    }
    if (direction == "up") {
      if (pos != order.begin()) std::iter_swap(pos, pos - 1);
    } else if (direction == "down") {
      if (pos + 1 != order.end()) std::iter_swap(pos, pos + 1);
    } else if (direction == "top") {
      // Rotation keeps the relative order of the others: with 4, 9, 2, 7, moving 2 to the top
      // gives 2, 4, 9, 7, and to the bottom 4, 9, 7, 2.
      std::rotate(order.begin(), pos, pos + 1);
    } else {
      std::rotate(pos, pos + 1, order.end());
    }
    // Dense 1..n; rows already at their number are left alone (same result, fewer writes).
    std::vector<storage::Params> updates;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto number = static_cast<std::int64_t>(i + 1);
      // An empty sort_order differs from any number, so it is always filled in: 1, none, 5 becomes
      // 1, 2, 3 with two updates.
      if (order[i].sort_order != number) updates.push_back({number, order[i].id});
    }
    conn.execute_many("UPDATE signals SET sort_order = ? WHERE id = ?", updates);
  });
  db.bump_db_version();

  Json result = Json::object();
  result["ok"] = true;
  result["id"] = id;
  result["direction"] = direction;
  return result;
}

}  // namespace quellor::analytics
