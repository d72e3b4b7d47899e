// Escaping of LIKE wildcards for patterns built from outside text. Pure functions.
#include "database/like.hpp"

#include "utils/text.hpp"

namespace zoral::database {

LikeTextTooLong::LikeTextTooLong()
    : std::length_error("Search text is longer than " + std::to_string(kMaxLikeTextLength) + " characters") {}

namespace {

std::string_view bounded(std::string_view text) {
  // Bytes are never fewer than code points, so text of up to 1000 bytes skips the count; 600
  // two-byte characters (1200 bytes) are counted and pass.
  if (text.size() > kMaxLikeTextLength && utils::code_point_length(text) > kMaxLikeTextLength) throw LikeTextTooLong();
  return text;
}

std::string escaped(std::string_view text) {
  std::string pattern;
  pattern.reserve(text.size());
  for (const char c : text) {
    // The escape character needs escaping too: otherwise text ending in a backslash would turn the
    // "%" that like_contains appends into a literal.
    if (c == '%' || c == '_' || c == kLikeEscape) pattern += kLikeEscape;
    pattern += c;
  }
  return pattern;
}

// Appended piece by piece: `"%" + text` makes GCC 12 warn of an overlapping copy that cannot happen.
std::string between_percent_signs(std::string_view text) {
  std::string pattern;
  pattern.reserve(text.size() + 2);
  pattern += '%';
  pattern += text;
  pattern += '%';
  return pattern;
}

std::string before_percent_sign(std::string_view text) {
  std::string pattern;
  pattern.reserve(text.size() + 1);
  pattern += text;
  pattern += '%';
  return pattern;
}

}  // namespace

// The bound applies before escaping, so 1000 percent signs pass although their pattern has 2000
// characters.
std::string like_literal(std::string_view text) { return escaped(bounded(text)); }

std::string like_contains(std::string_view text) { return between_percent_signs(like_literal(text)); }

std::string like_prefix(std::string_view text) { return before_percent_sign(like_literal(text)); }

// Unescaped, so a backslash is an ordinary character only under a plain LIKE; an ESCAPE clause
// would make it consume the next character.
std::string like_contains_wildcards(std::string_view text) { return between_percent_signs(bounded(text)); }

std::string like_prefix_wildcards(std::string_view text) { return before_percent_sign(bounded(text)); }

std::string like_any(std::string_view column, std::size_t count) {
  if (count == 0) return "0";
  // The parentheses keep the OR terms together when the caller adds AND.
  std::string condition = "(";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) condition += " OR ";
    // The SQL spells out kLikeEscape, so both must change together.
    condition += std::string(column) + " LIKE ? ESCAPE '\\'";
  }
  return condition + ")";
}

}  // namespace zoral::database
