// Highlights and previews. Stored text may be the editor's HTML or anything a synced or imported
// item carried, so every highlight leaves through the HTML sanitiser's allow-lists.
#include "services/search/text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "extractor/html_document.hpp"
#include "extractor/sanitizer.hpp"
#include "extractor/text_util.hpp"
#include "runtime/thread_annotations.hpp"
#include "services/index/fts_query.hpp"
#include "utils/text.hpp"

namespace zoral::services::search {
namespace {

using extractor::to_piece;

constexpr std::size_t kLeadIn = 30;  // characters of context shown before a match deep in the text

// The words to mark: blank-separated, without filter words (holding ":") and without the
// quotes and prefix stars of the query syntax; each word once, in query order, and no more
// words than a search keeps terms.
std::vector<std::string> highlight_words(std::string_view query) {
  std::vector<std::string> words, folded;
  for (std::size_t pos = 0; pos < query.size() && words.size() < index::kMaxQueryTerms;) {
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

std::shared_ptr<const re2::RE2> compile_pattern(const std::string& text) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  auto pattern = std::make_shared<const re2::RE2>(text, options);
  return pattern->ok() ? std::move(pattern) : nullptr;
}

// The compiled patterns of the latest queries, shared by every thread (matching with an RE2 is
// thread-safe): a search box sends the same words again and again, and a compile per request is
// a large part of a small search's highlights. A full cache starts again empty.
class PatternCache {
 public:
  std::shared_ptr<const re2::RE2> get(const std::string& text) {
    runtime::MutexLock lock(mutex_);
    if (const auto found = patterns_.find(text); found != patterns_.end()) return found->second;
    if (patterns_.size() == kMaxPatterns) patterns_.clear();
    return patterns_[text] = compile_pattern(text);
  }

 private:
  static constexpr std::size_t kMaxPatterns = 64;
  runtime::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns_ ZORAL_GUARDED_BY(mutex_);
};

// Group 1: a tag of the text, copied unchanged; group 2: a query word, marked.
std::shared_ptr<const re2::RE2> highlight_pattern(const std::vector<std::string>& words) {
  if (words.empty()) return nullptr;
  std::string alternatives;
  for (const auto& word : words) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += RE2::QuoteMeta(to_piece(word));
  }
  static PatternCache cache;
  return cache.get("(</?[A-Za-z!][^>]*>)|(" + alternatives + ")");
}

// Byte offset of the first query word outside the text's own tags; npos when there is none.
std::size_t first_match(const re2::RE2& pattern, std::string_view text) {
  re2::StringPiece input = to_piece(text);
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos < text.size() && pattern.Match(input, pos, input.size(), re2::RE2::UNANCHORED, groups, 3)) {
    if (groups[2].data()) return static_cast<std::size_t>(groups[2].data() - text.data());
    pos = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
  return std::string_view::npos;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a window that shows the match at `match` begins: up to kLeadIn characters before it, at
// the start of a word, never before the end of the tag or line that precedes the match.
std::size_t lead_in_start(std::string_view text, std::size_t match) {
  std::size_t start = match;
  for (std::size_t characters = 0; start > 0 && characters < kLeadIn; ++characters) {
    if (text[start - 1] == '>' || text[start - 1] == '\n') return start;
    do --start;
    while (start > 0 && is_continuation_byte(text[start]));
  }
  if (start == 0) return 0;
  const auto blank = text.find(' ', start);
  return blank < match ? blank + 1 : start;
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

bool is_plain_text_character(char c) { return c >= ' ' && c <= '~' && c != '<' && c != '>' && c != '&'; }

// Printable ASCII without the characters markup gives meaning to (< > &) and without a blank at
// either end, around the highlighter's own marks, each closed and holding such text.
bool is_plain_marked_text(std::string_view text) {
  constexpr std::string_view open = "<mark>", close = "</mark>";
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  for (std::size_t at = 0; at < text.size();) {
    if (is_plain_text_character(text[at])) {
      ++at;
    } else if (text.substr(at, open.size()) == open) {
      const auto end = text.find(close, at + open.size());
      if (end == std::string_view::npos || end == at + open.size()) return false;
      const auto word = text.substr(at + open.size(), end - at - open.size());
      if (!std::all_of(word.begin(), word.end(), is_plain_text_character)) return false;
      at = end + close.size();
    } else {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kParagraphOpen = "<p>", kParagraphClose = "</p>";

// A run of paragraphs of plain marked text as the sanitiser gives it back, the last one closed
// when the cut left it open; nothing for any other markup. An empty run is itself.
std::optional<std::string> paragraphs_without_parse(std::string_view html) {
  for (std::string_view rest = html; !rest.empty();) {
    if (!rest.starts_with(kParagraphOpen)) return std::nullopt;
    rest.remove_prefix(kParagraphOpen.size());
    const auto end = rest.find(kParagraphClose);
    if (!is_plain_marked_text(rest.substr(0, end))) return std::nullopt;
    if (end == std::string_view::npos) return std::string(html) + std::string(kParagraphClose);
    rest.remove_prefix(end + kParagraphClose.size());
  }
  return std::string(html);
}

}  // namespace

// A highlight's window parses into a few kilobytes; a larger fragment adds blocks for its parse.
constexpr std::size_t kHighlightArenaBlock = 64 * 1024;

Highlighter::Highlighter(std::string_view query) : arena_(std::make_unique<extractor::ParseArena>(kHighlightArenaBlock)) {
  const auto words = highlight_words(query);
  pattern_ = highlight_pattern(words);
  for (const auto& word : words) longest_word_ = std::max(longest_word_, utils::code_point_length(word));
}
Highlighter::~Highlighter() = default;
Highlighter::Highlighter(Highlighter&&) noexcept = default;
Highlighter& Highlighter::operator=(Highlighter&&) noexcept = default;

std::string Highlighter::sanitized(std::string_view marked) {
  if (auto simple = sanitized_without_parse(marked)) return std::move(*simple);
  return extractor::sanitize_html(marked, *arena_);
}

// Only a window of the text is marked, so the cost follows the preview and the query, not the
// stored text: the window begins at the text's start when the first match lies in the first
// half of a preview, else a few words before that match (shown with a leading "..."); it holds
// a preview's length plus the longest word, enough for every mark the cut can keep.
std::string Highlighter::apply(std::string_view text, std::size_t max_length) {
  if (text.empty()) return {};
  if (!pattern_) return sanitized(first_characters(text, max_length));
  const std::size_t match = first_match(*pattern_, text);
  const bool from_start = match == std::string_view::npos || utils::code_point_offset(text, match) < max_length / 2;
  const std::size_t start = from_start ? 0 : lead_in_start(text, match);
  const std::string_view rest = text.substr(start);
  const std::string_view window = utils::truncate_code_points(rest, max_length + longest_word_);
  if (from_start) return sanitized(cut_at_blank(mark_words(*pattern_, window), max_length));
  return sanitized("..." + cut_at_blank(mark_words(*pattern_, window), max_length - 3));
}

std::optional<std::string> sanitized_without_parse(std::string_view html) {
  if (html.empty() || html.starts_with(kParagraphOpen)) return paragraphs_without_parse(html);
  const auto end = html.find(kParagraphClose);
  const auto lead = html.substr(0, end);
  if (!is_plain_marked_text(lead)) return std::nullopt;
  if (end == std::string_view::npos) return std::string(html);
  // A window that begins inside a paragraph ends it first: the parser reads that lone end tag as
  // an empty paragraph, which the sanitiser removes.
  auto paragraphs = paragraphs_without_parse(html.substr(end + kParagraphClose.size()));
  if (!paragraphs) return std::nullopt;
  return std::string(lead) + *paragraphs;
}

std::string highlight_matches(std::string_view text, std::string_view query, std::size_t max_length) {
  return Highlighter(query).apply(text, max_length);
}

std::string first_characters(std::string_view text, std::size_t count) {
  return std::string(utils::truncate_code_points(text, count));
}

}  // namespace zoral::services::search
