// The sanitiser for stored article HTML: tag and attribute allow-lists, safe link schemes,
// absolute image addresses, empty-element and one-cell-table clean-up. Pure string functions.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace zoral::extractor {

inline constexpr std::array<std::string_view, 43> ALLOWED_TAGS = {
    "p",     "br",    "hr",    "h1", "h2",     "h3",     "h4",         "h5",         "h6",   "strong", "b",
    "em",    "i",     "u",     "s",  "strike", "del",    "ins",        "sup",        "sub",  "mark",   "small",
    "ul",    "ol",    "li",    "a",  "img",    "figure", "figcaption", "blockquote", "pre",  "code",   "table",
    "thead", "tbody", "tfoot", "tr", "th",     "td",     "caption",    "div",        "span", "aside"};

// The attributes `tag` keeps (ALLOWED_ATTRIBUTES); empty for every other tag.
std::span<const std::string_view> ALLOWED_ATTRIBUTES(std::string_view tag);

// Which rules the sanitiser applies on top of the allow-lists.
//   article: pages read for their article (the size caps of an article; empty elements and
//            one-cell layout tables cleaned up).
//   import:  notes brought in from other apps, whose every word is kept: no size cap below the
//            importers' own, tags past the nesting cap dropped with their text kept, head and
//            title dropped with their content, no class attribute (so every span is bare), bare
//            spans unwrapped, empty elements and tables left as they are.
//   note:    the markup notes are stored in: the import rules, keeping the class attribute
//            (mentions, task items, callouts, code languages; also on li) and disabled
//            checkboxes (input of type checkbox, with checked and disabled only).
enum class SanitizeProfile { article, import, note };

// The link targets and image sources the sanitiser keeps: http, https, mailto (links), data
// (images) and relative addresses.
bool is_safe_link(std::string_view value);
bool is_safe_image_source(std::string_view value);

// Sanitised HTML: only allowed tags (others unwrapped, script and style dropped with their
// content), only allowed attributes, link targets limited to http, https, mailto and relative
// addresses, image sources made absolute against `base_url`; "" for empty input.
std::string sanitize_html(std::string_view html, std::string_view base_url = {},
                          SanitizeProfile profile = SanitizeProfile::article);

class ParseArena;
// The same for one fragment of many sanitised in a row (a search's highlights): the parse
// reuses `arena`, so each fragment costs what its own text does.
std::string sanitize_html(std::string_view html, ParseArena& arena);

// Unwraps an html/body pair around the whole text and maps row, cell and graphic elements to
// tr, td and img.
std::string normalize_extractor_html(std::string_view html);

// Removes a leading h1 that repeats `title` (or holds no text).
std::string strip_leading_title(std::string_view html, std::string_view title);

}  // namespace zoral::extractor
