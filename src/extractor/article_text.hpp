// The article helpers over stored text: excerpt, reading time and the cookie-banner test.
// Pure functions; lengths count code points.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zoral::extractor {

inline constexpr std::size_t kExcerptLength = 300;
inline constexpr int kReadingWordsPerMinute = 200;
inline constexpr std::size_t MIN_MEANINGFUL_CONTENT_LENGTH = 300;
inline constexpr double COOKIE_TERM_RATIO_THRESHOLD = 0.15;

// Tags become spaces, white space collapses; a longer text is cut at the last space before
// `max_length` and gets "...". Nothing for empty content.
std::optional<std::string> generate_excerpt(std::string_view content, std::size_t max_length = kExcerptLength);

// Minutes at 200 words a minute, halves rounded to the even neighbour, at least 1; nothing for
// empty content.
std::optional<int> estimate_read_time(std::string_view content);

// Whether the text is mostly a cookie-consent banner rather than page content.
bool is_cookie_banner_content(std::string_view text);

}  // namespace zoral::extractor
