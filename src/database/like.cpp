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

}  // namespace zoral::database
