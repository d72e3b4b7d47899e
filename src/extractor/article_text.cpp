// Excerpts, reading time and the cookie-consent phrase counts.
// Touches nothing outside memory.
#include "extractor/article_text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "extractor/text_util.hpp"
#include "utils/text.hpp"

namespace zoral::extractor {
namespace {

// Cookie-consent phrases, matched as whole words in lower-cased text; a space stands for any run
// of white space, including none.
constexpr std::array<std::string_view, 18> COOKIE_BANNER_PATTERNS_ALL = {
    "we use cookies",
    "this (?:site|website) (?:use|uses) cookies",
    "accept all cookies",
    "manage (?:your )?(?:cookie|cookies) (?:setting|settings|preference|preferences)",
    "cookie (?:setting|settings|preference|preferences|policy|consent)",
    "strictly necessary(?: (?:cookie|cookies))?",
    "functional cookies",
    "analytics cookies",
    "marketing cookies",
    "preference cookies",
    "gdpr",
    "by continuing .*? consent",  // '.' stops at line breaks; the spaces around it do not
    "cookie",
    "cookies",
    "consent",
    "privacy policy",
    "accept(?: all)?",
    "learn more about (?:our )?(?:cookie|cookies|privacy)",
};
// The first 12 entries, up to the "by continuing" phrase, each clear enough to mark a short text
// on its own. Single words such as "cookie" and "consent" come later and stay out. The order of
// the full list therefore matters, and the span must start at entry 0 because its indices also
// pick the compiled patterns.
constexpr std::span<const std::string_view> COOKIE_BANNER_PATTERNS_HIGH_CONFIDENCE(COOKIE_BANNER_PATTERNS_ALL.data(),
                                                                                   12);

constexpr std::size_t kShortBannerWords = 100;
constexpr std::size_t kShortBannerMatches = 3;

// "we use cookies" becomes \b(?:we\s*use\s*cookies)\b. The group makes both word boundaries apply
// to the phrase as a whole, so "cookie" does not match inside "cookies".
std::unique_ptr<RE2> compile_phrase(std::string_view phrase) {
  std::string pattern = "\\b(?:";
  for (char c : phrase) pattern += c == ' ' ? std::string("\\s*") : std::string(1, c);
  pattern += ")\\b";
  return std::make_unique<RE2>(pattern);
}

// Compiled once, in the order of COOKIE_BANNER_PATTERNS_ALL.
const std::vector<std::unique_ptr<RE2>>& compiled_cookie_patterns() {
  // A function-local static is built on first use, even when several threads arrive together. The
  // pointers are there because an RE2 object cannot be copied.
  static const std::vector<std::unique_ptr<RE2>> patterns = [] {
    std::vector<std::unique_ptr<RE2>> compiled;
    for (std::string_view phrase : COOKIE_BANNER_PATTERNS_ALL) compiled.push_back(compile_phrase(phrase));
    return compiled;
  }();
  return patterns;
}

// Counts the non-overlapping matches of one pattern, each search starting where the last match
// ended. A pattern that could match empty text would never finish, so each phrase needs at least
// one fixed letter.
std::size_t count_matches(std::string_view text, const RE2& pattern) {
  std::size_t count = 0;
  re2::StringPiece rest = to_piece(text);
  while (RE2::FindAndConsume(&rest, pattern)) ++count;
  return count;
}

std::size_t word_count(std::string_view text) {
  const std::string collapsed = utils::collapse_spaces(text);
  if (collapsed.empty()) return 0;
  // Words are the separating spaces plus one, which holds only for single spaces with none at
  // either end.
  std::size_t words = 1;
  for (char c : collapsed) words += c == ' ' ? 1 : 0;
  return words;
}

}  // namespace

std::optional<std::string> generate_excerpt(std::string_view content, std::size_t max_length) {
  if (content.empty()) return std::nullopt;
  const std::string text = utils::collapse_spaces(tags_to_spaces(content));
  if (utils::code_point_length(text) <= max_length) return text;
  std::string_view cut = utils::truncate_code_points(text, max_length);
  // Drops the last, perhaps broken, word: "one two three" with a limit of 7 is cut to "one two"
  // and gives "one...". Text without a space is cut mid-word. The dots come on top of the limit.
  if (const std::size_t space = cut.rfind(' '); space != std::string_view::npos) cut = cut.substr(0, space);
  return std::string(cut) + "...";
}

std::optional<int> estimate_read_time(std::string_view content) {
  if (content.empty()) return std::nullopt;
  const std::size_t words = word_count(tags_to_spaces(content));
  std::size_t minutes = words / kReadingWordsPerMinute;
  // Doubling the remainder keeps the rounding in integers: 300 words give 1 rest 100, a tie on an
  // odd minute, so 2; 500 words tie on an even 2 and stay there; 501 give 3.
  const std::size_t twice_rest = 2 * (words % kReadingWordsPerMinute);
  if (twice_rest > static_cast<std::size_t>(kReadingWordsPerMinute) ||
      (twice_rest == static_cast<std::size_t>(kReadingWordsPerMinute) && minutes % 2 == 1)) {
    ++minutes;
  }
  return std::max<int>(1, static_cast<int>(minutes));
}

bool is_cookie_banner_content(std::string_view text) {
  if (text.empty()) return false;
  const std::string lowered = utils::lower_text(text);
  const auto& patterns = compiled_cookie_patterns();
  // In a short text one high-confidence phrase decides and the broad words are ignored, since a
  // single "cookie" proves little.
  if (utils::code_point_length(utils::trim(lowered)) < MIN_MEANINGFUL_CONTENT_LENGTH) {
    for (std::size_t i = 0; i < COOKIE_BANNER_PATTERNS_HIGH_CONFIDENCE.size(); ++i) {
      if (RE2::PartialMatch(to_piece(lowered), *patterns[i])) return true;
    }
    return false;
  }
  std::size_t matches = 0;
  // Patterns are counted independently, so "we use cookies" scores twice, once as the phrase and
  // once for "cookies".
  for (const auto& pattern : patterns) matches += count_matches(lowered, *pattern);
  const std::size_t words = word_count(lowered);
  if (words > 0 && static_cast<double>(matches) / static_cast<double>(words) > COOKIE_TERM_RATIO_THRESHOLD) return true;
  // Catches wordier banners below the ratio: 4 matches in 80 words are only 0.05, yet count as a
  // banner.
  return words < kShortBannerWords && matches >= kShortBannerMatches;
}

}  // namespace zoral::extractor
