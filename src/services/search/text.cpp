// Highlights and previews. Stored text may be the editor's HTML or anything a synced or imported
// item carried, so every highlight leaves through the HTML sanitiser's allow-lists.
#include "services/search/text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "extractor/sanitizer.hpp"
#include "extractor/text_util.hpp"
#include "utils/text.hpp"

namespace zoral::services::search {
namespace {

using extractor::to_piece;

// The words to mark: blank-separated, without filter words (holding ":") and without the
// quotes and prefix stars of the query syntax; each word once, in query order.
std::vector<std::string> highlight_words(std::string_view query) {
  std::vector<std::string> words, folded;
  for (std::size_t pos = 0; pos < query.size();) {
    const auto start = query.find_first_not_of(" \t\n\r\f\v", pos);
    if (start == std::string_view::npos) break;
    const auto end = std::min(query.find_first_of(" \t\n\r\f\v", start), query.size());
    std::string_view word = query.substr(start, end - start);
    pos = end;
    if (word.find(':') != std::string_view::npos) continue;
    const auto first = word.find_first_not_of("*\"");
    if (first == std::string_view::npos) continue;
    word = word.substr(first, word.find_last_not_of("*\"") - first + 1);
    std::string key = utils::lower_text(word);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(std::move(key));
    words.emplace_back(word);
  }
  return words;
}

// Group 1: a tag of the text, copied unchanged; group 2: a query word, marked.
std::unique_ptr<re2::RE2> highlight_pattern(const std::vector<std::string>& words) {
  if (words.empty()) return nullptr;
  std::string alternatives;
  for (const auto& word : words) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += RE2::QuoteMeta(to_piece(word));
  }
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  auto pattern = std::make_unique<re2::RE2>("(</?[A-Za-z!][^>]*>)|(" + alternatives + ")", options);
  return pattern->ok() ? std::move(pattern) : nullptr;
}

std::string mark_words(const re2::RE2& pattern, std::string_view text) {
  std::string marked;
  marked.reserve(text.size() + 64);
  re2::StringPiece input = to_piece(text);
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos < text.size() && pattern.Match(input, pos, input.size(), re2::RE2::UNANCHORED, groups, 3)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    marked.append(text.substr(pos, start - pos));
    if (groups[1].data()) {
      marked.append(groups[1].data(), groups[1].size());
    } else {
      marked += "<mark>";
      marked.append(groups[2].data(), groups[2].size());
      marked += "</mark>";
    }
    pos = start + groups[0].size();
  }
  marked.append(text.substr(pos));
  return marked;
}

std::string cut_at_blank(std::string text, std::size_t max_length) {
  if (utils::code_point_length(text) <= max_length) return text;
  std::string_view kept = utils::truncate_code_points(text, max_length);
  const auto blank = kept.rfind(' ');
  if (blank != std::string_view::npos) kept = kept.substr(0, blank);
  return std::string(kept) + "...";
}

}  // namespace

Highlighter::Highlighter(std::string_view query) : pattern_(highlight_pattern(highlight_words(query))) {}
Highlighter::~Highlighter() = default;
Highlighter::Highlighter(Highlighter&&) noexcept = default;
Highlighter& Highlighter::operator=(Highlighter&&) noexcept = default;

std::string Highlighter::apply(std::string_view text, std::size_t max_length) const {
  if (text.empty()) return {};
  if (!pattern_) return extractor::sanitize_html(first_characters(text, max_length));
  return extractor::sanitize_html(cut_at_blank(mark_words(*pattern_, text), max_length));
}

std::string highlight_matches(std::string_view text, std::string_view query, std::size_t max_length) {
  return Highlighter(query).apply(text, max_length);
}

std::string first_characters(std::string_view text, std::size_t count) {
  return std::string(utils::truncate_code_points(text, count));
}

}  // namespace zoral::services::search
