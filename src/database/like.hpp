// LIKE patterns from outside text: the one place that builds them. Unless a lookup promises
// wildcards, the text's own "%", "_" and escape characters match literally; use the pattern with
// `LIKE ? ESCAPE '\'`. The text's length is bounded here, so no caller can hand SQLite a pattern
// longer than it accepts.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zoral::database {

inline constexpr char kLikeEscape = '\\';

// The longest text, in code points, that a pattern is built from. Escaped (at most four bytes a
// code point) and lower-cased in SQL, such a pattern stays far below SQLite's bound of 50,000
// bytes; entry points refuse longer search text before it gets here.
inline constexpr std::size_t kMaxLikeTextLength = 1000;

// Thrown by every builder below for a text longer than kMaxLikeTextLength code points.
class LikeTextTooLong : public std::length_error {
 public:
  LikeTextTooLong();
};

// The text escaped for LIKE, no wildcard added.
std::string like_literal(std::string_view text);
// A pattern matching any value that contains `text`: "%" + like_literal(text) + "%".
std::string like_contains(std::string_view text);
// A pattern matching any value that begins with `text`: like_literal(text) + "%".
std::string like_prefix(std::string_view text);
// A pattern matching any value that contains `text`, whose own "%" and "_" stay wildcards: for
// the lookups that promise them. Use it with a plain `LIKE ?`.
std::string like_contains_wildcards(std::string_view text);
// A pattern matching any value that begins with `text`, wildcards kept as in
// like_contains_wildcards.
std::string like_prefix_wildcards(std::string_view text);
// "(column LIKE ? ESCAPE '\' OR ...)" with `count` placeholders, for one pattern each; "0" (no
// row) for none. `column` comes from the caller's code, never from outside.
std::string like_any(std::string_view column, std::size_t count);

}  // namespace zoral::database
