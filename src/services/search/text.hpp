// The texts a search hit shows beside its title: highlights with <mark> around the query's
// words, and previews cut in characters. Pure functions over the texts they are given.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zoral::extractor {
class ParseArena;
}

namespace zoral::services::search {

inline constexpr std::size_t kHighlightLength = 200;

// Marks the words of one query in many texts, one at a time: the pattern is compiled once per
// query text (and kept for the next searches of the same words), and every highlight's parse
// reuses one arena.
class Highlighter {
 public:
  explicit Highlighter(std::string_view query);
  ~Highlighter();
  Highlighter(Highlighter&&) noexcept;
  Highlighter& operator=(Highlighter&&) noexcept;

  // About `max_length` characters of `text` around its first query word, each occurrence of a
  // query word in any letter case wrapped in <mark>; markup of the text itself is never marked
  // inside. Longer than `max_length` characters: cut at the last blank before that length,
  // "..." appended. The answer is sanitised HTML, safe to show as markup.
  std::string apply(std::string_view text, std::size_t max_length = kHighlightLength);

 private:
  // `marked` as the HTML sanitiser gives it back, parsed only when it is not simple markup.
  std::string sanitized(std::string_view marked);

  std::shared_ptr<const re2::RE2> pattern_;  // null when the query has no word to mark
  std::size_t longest_word_ = 0;       // in characters
  std::unique_ptr<extractor::ParseArena> arena_;
};

// What the HTML sanitiser answers for the simple markup most highlights are, without its parse:
// plain text with marks (printable ASCII without < > &, no blank at either end, each mark closed
// and holding such text), alone or as a run of paragraphs of it, the last one possibly left open
// by the cut (then closed); or such text that ends its paragraph (a window begun inside one) and
// such a run after it. Nothing for any other markup, which the sanitiser must parse.
std::optional<std::string> sanitized_without_parse(std::string_view html);

std::string highlight_matches(std::string_view text, std::string_view query, std::size_t max_length = kHighlightLength);

// The first `count` characters (code points) of `text`.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace zoral::services::search
