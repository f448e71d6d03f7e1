// The component table printed at start-up: which libraries and tools the server can use.
#pragma once

#include <string>
#include <vector>

namespace quellor::server {

struct ComponentStatus {
  std::string name;
  std::string kind;  // "library" or "command"
  bool required = false;
  bool available = false;
  std::string detail;
  std::string purpose;
};

// Inspects the components without installing anything. Never fails start-up.
std::vector<ComponentStatus> check_and_list_dependencies();

// Lays the table out as the console shows it (lines joined with '\n', no trailing newline).
std::string format_dependency_table(const std::vector<ComponentStatus>& rows);

// Full path of an executable named `name` on $PATH, or "" when there is none.
std::string find_in_path(const std::string& name);

}  // namespace quellor::server
