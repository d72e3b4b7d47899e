// Escaping of LIKE wildcards for patterns built from outside text. Pure functions.
#include "database/like.hpp"

namespace zoral::database {

std::string like_literal(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '%' || c == '_' || c == kLikeEscape) escaped += kLikeEscape;
    escaped += c;
  }
  return escaped;
}

std::string like_contains(std::string_view text) { return "%" + like_literal(text) + "%"; }

std::string like_contains_wildcards(std::string_view text) { return "%" + std::string(text) + "%"; }

std::string like_any(std::string_view column, std::size_t count) {
  if (count == 0) return "0";
  std::string condition = "(";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) condition += " OR ";
    condition += std::string(column) + " LIKE ? ESCAPE '\\'";
  }
  return condition + ")";
}

}  // namespace zoral::database
