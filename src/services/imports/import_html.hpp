// The cleaning of HTML that other apps export (Apple Notes bodies, Google Docs exports): the
// allow-list sanitiser's import profile, then the leading title and excess white space removed.
// Pure string functions.
#pragma once

#include <string>
#include <string_view>

namespace zoral::services::imports {

// Safe HTML for a note: only allowed tags and attributes (no class, id, style, data- or event
// attribute, no script address), the head, scripts and styles gone with their content, font and
// bare span elements unwrapped; then the leading `title`, when given, and excess white space
// removed. "" for empty input.
std::string sanitize_import_html(std::string_view html, std::string_view title = {});

// `html` without a leading repetition of `title` (letter case ignored): a div holding only the
// title (wrapped in inline tags or not), a heading or paragraph holding only it, or the bare title
// as a whole word, optionally followed by a line break. Unchanged when none leads.
std::string strip_title_from_body(std::string_view html, std::string_view title);

// Runs of three or more line breaks become two, empty paragraphs and divs go, blank-line runs and
// space runs shrink, white space between block tags and at line ends goes.
std::string strip_excess_whitespace(std::string_view html);

}  // namespace zoral::services::imports
