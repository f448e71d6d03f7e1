// Error types shared by every layer: faults of a client's input versus everything else.
#pragma once

#include <stdexcept>
#include <string>

namespace quellor {

// A fault in the client's input. The request layer answers it with 400 and records it.
class ClientBadRequestError : public std::runtime_error {
 public:
  explicit ClientBadRequestError(const std::string& message) : std::runtime_error(message) {}
};

// The peer closed or reset the connection while we were reading or writing. Never answered,
// never recorded: the connection thread just ends.
class ClientDisconnected : public std::runtime_error {
 public:
  explicit ClientDisconnected(const std::string& message = "client disconnected")
      : std::runtime_error(message) {}
};

}  // namespace quellor
