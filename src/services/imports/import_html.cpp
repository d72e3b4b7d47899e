// Imported HTML: the sanitiser does the safety work; the title is compared as text and the
// white-space steps are RE2 patterns, all linear in the text whatever it holds.
#include "services/imports/import_html.hpp"

#include <re2/re2.h>

#include <optional>
#include <vector>

#include "extractor/dom.hpp"
#include "extractor/sanitizer.hpp"
#include "extractor/text_util.hpp"
#include "utils/text.hpp"

namespace zoral::services::imports {
namespace {

using extractor::to_piece;

// The trimmed title in the two forms it may lead a body in, as typed and as escaped HTML text,
// lower-cased. The title is compared, never compiled: a pattern made of a long title costs time
// and memory in proportion to it for every note.
struct TitleForms {
  std::string typed;
  std::optional<std::string> escaped;  // when it differs from the typed form
  std::size_t typed_code_points;
  std::size_t escaped_code_points;
};

TitleForms title_forms(std::string_view title) {
  const std::string trimmed = utils::trim(title);
  std::string escaped;
  extractor::append_escaped_text(escaped, trimmed);
  TitleForms forms{utils::lower_text(trimmed), std::nullopt, utils::code_point_length(trimmed), 0};
  if (escaped != trimmed) {
    forms.escaped_code_points = utils::code_point_length(escaped);
    forms.escaped = utils::lower_text(escaped);
  }
  return forms;
}

// The rest of `text` after a leading `lowered` of `code_points` code points, letter case ignored;
// nothing when it does not lead. Lower-casing maps each code point to one, so the lead is the
// first `code_points` code points of the text.
std::optional<std::string_view> after_text(std::string_view text, const std::string& lowered, std::size_t code_points) {
  if (text.empty() || lowered.empty()) return std::nullopt;
  // Most places a title is tried at open with another character: one code point tells.
  const auto first = utils::byte_offset(text, 1);
  if (utils::lower_text(text.substr(0, first)) != std::string_view(lowered).substr(0, utils::byte_offset(lowered, 1)))
    return std::nullopt;
  const auto lead = utils::truncate_code_points(text, code_points);
  if (utils::lower_text(lead) != lowered) return std::nullopt;
  return text.substr(lead.size());
}

// The rest after `pattern`, anchored at the start of `text`; nothing when it does not lead.
std::optional<std::string_view> after_pattern(std::string_view text, const RE2& pattern) {
  re2::StringPiece input = to_piece(text);
  if (!RE2::Consume(&input, pattern)) return std::nullopt;
  return std::string_view(input.data(), input.size());
}

// The rest after the title in either form (typed first) and then `closing`.
std::optional<std::string_view> after_title_and(std::string_view text, const TitleForms& title, const RE2& closing) {
  if (const auto rest = after_text(text, title.typed, title.typed_code_points))
    if (const auto closed = after_pattern(*rest, closing)) return closed;
  if (!title.escaped) return std::nullopt;
  if (const auto rest = after_text(text, *title.escaped, title.escaped_code_points)) return after_pattern(*rest, closing);
  return std::nullopt;
}

// An element holding only the title: `opening`, then (with `inline_tags`) any run of tags, the
// title, and `closing`. Runs of tags are tried longest first, as a greedy pattern tries them.
std::optional<std::string_view> after_element(std::string_view html, const TitleForms& title, const RE2& opening,
                                              bool inline_tags, const RE2& closing) {
  const auto inside = after_pattern(html, opening);
  if (!inside) return std::nullopt;
  std::vector<std::string_view> starts{*inside};
  static const RE2 tag(R"(<[^>]*>\s*)");
  while (inline_tags)
    if (const auto next = after_pattern(starts.back(), tag)) starts.push_back(*next);
    else break;
  for (auto start = starts.rbegin(); start != starts.rend(); ++start)
    if (const auto rest = after_title_and(*start, title, closing)) return rest;
  return std::nullopt;
}

// Whether the text goes on with a letter or digit (non-ASCII bytes count as letters): a bare
// title must be a whole word, not the start of one.
bool continues_word(std::string_view rest) {
  if (rest.empty()) return false;
  const auto c = static_cast<unsigned char>(rest.front());
  return c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

std::optional<std::string_view> after_bare_title(std::string_view html, const TitleForms& title) {
  static const RE2 spaces(R"(\s*)");
  static const RE2 line_break(R"((?i)\s*<br\s*/?>\s*)");
  static const RE2 nothing("");
  const auto text = after_pattern(html, spaces);
  if (const auto rest = after_title_and(*text, title, line_break)) return rest;
  const auto rest = after_title_and(*text, title, nothing);
  if (!rest || continues_word(*rest)) return std::nullopt;
  return rest;
}

void replace_all(std::string& text, const RE2& pattern, std::string_view rewrite) {
  RE2::GlobalReplace(&text, pattern, to_piece(rewrite));
}

std::string trim_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (start > 0) out += '\n';
    out += utils::trim(text.substr(start, end - start));
    start = end + 1;
  }
  return utils::trim(out);
}

}  // namespace

std::string strip_title_from_body(std::string_view html, std::string_view title) {
  if (html.empty() || utils::trim(title).empty()) return std::string(html);
  const TitleForms forms = title_forms(title);
  static const RE2 div_opening(R"((?is)\s*<div(?:\s[^>]*)?>\s*)");
  static const RE2 div_closing(R"((?is)\s*(?:<[^>]*>\s*)*</div\s*>\s*)");
  static const RE2 heading_opening(R"((?is)\s*<h[1-6](?:\s[^>]*)?>\s*)");
  static const RE2 heading_closing(R"((?is)\s*</h[1-6]\s*>\s*)");
  static const RE2 paragraph_opening(R"((?is)\s*<p(?:\s[^>]*)?>\s*)");
  static const RE2 paragraph_closing(R"((?is)\s*</p\s*>\s*)");
  auto rest = after_element(html, forms, div_opening, true, div_closing);
  if (!rest) rest = after_element(html, forms, heading_opening, false, heading_closing);
  if (!rest) rest = after_element(html, forms, paragraph_opening, false, paragraph_closing);
  if (!rest) rest = after_bare_title(html, forms);
  return rest ? utils::trim(*rest) : std::string(html);
}

std::string strip_excess_whitespace(std::string_view html) {
  if (html.empty()) return {};
  static const RE2 line_break_runs(R"((?i)(?:<br\s*/?>\s*){3,})");
  static const RE2 empty_paragraphs(R"((?i)<p(?:\s[^>]*)?>\s*(?:<br\s*/?>)?\s*</p\s*>)");
  static const RE2 empty_divs(R"((?i)<div(?:\s[^>]*)?>\s*(?:<br\s*/?>)?\s*</div\s*>)");
  static const RE2 blank_line_runs(R"(\n(?:[ \t\r\f\v]*\n){2,})");
  static const RE2 space_runs(" {2,}");
  static const RE2 between_blocks(
      R"((?i)(</(?:p|div|h[1-6]|li|ul|ol|blockquote)\s*>)\s+(<(?:p|div|h[1-6]|li|ul|ol|blockquote)(?:\s[^>]*)?>))");
  std::string text(html);
  replace_all(text, line_break_runs, "<br><br>");
  replace_all(text, empty_paragraphs, "");
  replace_all(text, empty_divs, "");
  replace_all(text, blank_line_runs, "\n\n");
  replace_all(text, space_runs, " ");
  replace_all(text, between_blocks, "\\1\\2");
  return trim_lines(text);
}

std::string sanitize_import_html(std::string_view html, std::string_view title) {
  if (html.empty()) return {};
  std::string cleaned = extractor::sanitize_html(html, {}, extractor::SanitizeProfile::import);
  if (!title.empty()) cleaned = strip_title_from_body(cleaned, title);
  return strip_excess_whitespace(cleaned);
}

}  // namespace zoral::services::imports
