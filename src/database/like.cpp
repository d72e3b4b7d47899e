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

namespace {

// Appended piece by piece: `"%" + text` makes GCC 12 warn of an overlapping copy that cannot happen.
std::string between_percent_signs(std::string_view text) {
  std::string pattern;
  pattern.reserve(text.size() + 2);
  pattern += '%';
  pattern += text;
  pattern += '%';
  return pattern;
}

}  // namespace

std::string like_contains(std::string_view text) { return between_percent_signs(like_literal(text)); }

std::string like_contains_wildcards(std::string_view text) { return between_percent_signs(text); }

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
