// The MCP tools' text conversions: stored note HTML to Markdown for replies, a client's Markdown
// or HTML to the sanitised HTML a new note stores, and the size bound of long replies.
// Pure functions; lengths are counted in code points, never bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zoral::mcp {

inline constexpr std::size_t MAX_CONTENT_SIZE = 50000;

// The tags note HTML keeps; all others are unwrapped (their content stays).
inline constexpr std::array<std::string_view, 28> NOTE_ALLOWED_TAGS = {
    "a",  "b",  "i",  "p",  "u",  "br", "em", "h1",  "h2",   "h3",   "h4",    "h5",    "h6",     "li",
    "ol", "td", "th", "tr", "ul", "div", "pre", "code", "span", "table", "tbody", "thead", "strong", "blockquote"};
// The elements removed together with their content.
inline constexpr std::array<std::string_view, 7> NOTE_DANGEROUS_TAGS = {"form",   "embed",  "input", "style",
                                                                        "iframe", "object", "script"};

struct Truncated {
  std::string text;
  bool truncated = false;
};

// At most `max_size` code points; a longer text is cut at its last blank line when that begins
// after 80 % of `max_size`, else exactly at `max_size`.
Truncated truncate_content(std::string_view content, std::size_t max_size = MAX_CONTENT_SIZE);

// HTML (text starting with "<" that holds "<p>" or "<div>") sanitised; anything else converted
// as Markdown, then sanitised.
std::string format_note_content(std::string_view text);

// The basic line-by-line converter: headings, "-"/"*" lists, fenced code, paragraphs, and the
// inline rules for bold, emphasis, code and links.
std::string markdown_to_html(std::string_view text);

// Parsed into a tree and written back: the dangerous elements dropped with their content, tags
// outside NOTE_ALLOWED_TAGS unwrapped, every on* attribute dropped, links whose scheme is
// javascript, vbscript or data set to "#", text escaped.
std::string sanitize_html(std::string_view html);

// The basic rules: headings, bold, emphasis, code, pre, links, list items, paragraphs and line
// breaks rewritten, script and style dropped with their content, other tags removed, the common
// character references decoded once, blank-line runs squeezed, the ends trimmed.
std::string html_to_markdown(std::string_view html);

// "&", "<", ">" and the double quote as references.
std::string escape_html(std::string_view text);

}  // namespace zoral::mcp
