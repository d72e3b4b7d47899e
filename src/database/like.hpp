// LIKE patterns from outside text: the one place that builds them. Unless a lookup promises
// wildcards, the text's own "%", "_" and escape characters match literally; use the pattern with
// `LIKE ? ESCAPE '\'`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zoral::database {

inline constexpr char kLikeEscape = '\\';

// The text escaped for LIKE, no wildcard added.
std::string like_literal(std::string_view text);
// A pattern matching any value that contains `text`: "%" + like_literal(text) + "%".
std::string like_contains(std::string_view text);
// A pattern matching any value that contains `text`, whose own "%" and "_" stay wildcards: for
// the lookups that promise them. Use it with a plain `LIKE ?`.
std::string like_contains_wildcards(std::string_view text);
// "(column LIKE ? ESCAPE '\' OR ...)" with `count` placeholders, for one pattern each; "0" (no
// row) for none. `column` comes from the caller's code, never from outside.
std::string like_any(std::string_view column, std::size_t count);

}  // namespace zoral::database
