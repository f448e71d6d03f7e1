// Helpers shared by the connection implementations.
#include "storage/connection.hpp"

#include <cctype>

namespace quellor::storage {

std::string leading_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) {
    ++i;
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
    ++i;
  }
  return word;
}

bool is_cacheable_statement(std::string_view sql) {
  const std::string kw = leading_keyword(sql);
  return kw == "SELECT" || kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE" ||
         kw == "WITH";
}

bool is_insert_statement(std::string_view sql) {
  const std::string kw = leading_keyword(sql);
  return kw == "INSERT" || kw == "REPLACE";
}

}  // namespace quellor::storage
