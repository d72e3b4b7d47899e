// LIKE patterns from outside text: the one place that builds them. The text's own "%", "_" and
// escape characters match literally; use the pattern with `LIKE ? ESCAPE '\'`.
#pragma once

#include <string>
#include <string_view>

namespace zoral::database {

inline constexpr char kLikeEscape = '\\';

// The text escaped for LIKE, no wildcard added.
std::string like_literal(std::string_view text);
// A pattern matching any value that contains `text`: "%" + like_literal(text) + "%".
std::string like_contains(std::string_view text);

}  // namespace zoral::database
