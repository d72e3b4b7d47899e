// Imported HTML: the sanitiser does the safety work; the title and white-space steps are RE2
// patterns, linear in the text whatever it holds.
#include "services/imports/import_html.hpp"

#include <re2/re2.h>

#include <array>
#include <optional>

#include "extractor/dom.hpp"
#include "extractor/sanitizer.hpp"
#include "extractor/text_util.hpp"
#include "utils/text.hpp"

namespace zoral::services::imports {
namespace {

using extractor::to_piece;

// The trimmed title as a literal pattern: as typed, or as it reads in escaped HTML text.
std::string title_pattern(std::string_view title) {
  const std::string trimmed = utils::trim(title);
  std::string escaped;
  extractor::append_escaped_text(escaped, trimmed);
  const std::string literal = RE2::QuoteMeta(trimmed);
  return escaped == trimmed ? literal : "(?:" + literal + "|" + RE2::QuoteMeta(escaped) + ")";
}

// The rest of `html` once `form`, anchored at its start, is consumed; nothing when it does not lead.
std::optional<std::string_view> after_leading(std::string_view html, const std::string& form) {
  const RE2 pattern("(?is)^\\s*" + form + "\\s*");
  re2::StringPiece input = to_piece(html);
  if (!pattern.ok() || !RE2::Consume(&input, pattern)) return std::nullopt;
  return std::string_view(input.data(), input.size());
}

// Whether the text goes on with a letter or digit (non-ASCII bytes count as letters): a bare
// title must be a whole word, not the start of one.
bool continues_word(std::string_view rest) {
  if (rest.empty()) return false;
  const auto c = static_cast<unsigned char>(rest.front());
  return c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

std::optional<std::string_view> after_bare_title(std::string_view html, const std::string& title) {
  if (const auto rest = after_leading(html, title + "\\s*<br\\s*/?>")) return rest;
  const RE2 bare("(?is)^\\s*" + title);
  re2::StringPiece input = to_piece(html);
  if (!bare.ok() || !RE2::Consume(&input, bare)) return std::nullopt;
  const std::string_view rest(input.data(), input.size());
  if (continues_word(rest)) return std::nullopt;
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
  const std::string t = title_pattern(title);
  const std::array<std::string, 3> element_forms = {
      "<div(?:\\s[^>]*)?>\\s*(?:<[^>]*>\\s*)*" + t + "\\s*(?:<[^>]*>\\s*)*</div\\s*>",
      "<h[1-6](?:\\s[^>]*)?>\\s*" + t + "\\s*</h[1-6]\\s*>",
      "<p(?:\\s[^>]*)?>\\s*" + t + "\\s*</p\\s*>",
  };
  for (const auto& form : element_forms)
    if (const auto rest = after_leading(html, form)) return utils::trim(*rest);
  if (const auto rest = after_bare_title(html, t)) return utils::trim(*rest);
  return std::string(html);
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
