// UTF-8 helpers: count and cut text in code points (never inside a byte sequence), fold letter
// case, trim and collapse white space. Pure functions over the bytes they are given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zoral::utils {

bool is_valid_utf8(std::string_view text);

// The UTF-8 sequence that starts at text[at] (at < text.size()). Well formed (by Unicode's table:
// no overlong forms, no surrogates, nothing above U+10FFFF; ASCII is one byte): its length.
// Otherwise the bytes that one U+FFFD replaces, the longest start of a sequence there (at least the
// byte itself), after which reading goes on.
struct Utf8Sequence {
  std::size_t length;
  bool well_formed;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at);

// Code points in `text`; each byte of a broken sequence counts as one.
std::size_t code_point_length(std::string_view text);

// The longest prefix of at most `max_code_points` code points.
std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points);

// The longest prefix of at most `max_bytes` bytes that does not end inside a UTF-8 sequence: a cut
// before a continuation byte moves back to the start of its sequence (at most three bytes).
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// Byte offset at which code point number `code_point_offset` starts (text size when past the end).
std::size_t byte_offset(std::string_view text, std::size_t code_point_offset);

// Number of code points that start before `byte_offset` (clamped to the text).
std::size_t code_point_offset(std::string_view text, std::size_t byte_offset);

// Only A-Z folded: for protocol names, hosts, extensions and other ASCII keys.
std::string lower_ascii(std::string_view text);
// Only a-z raised: for HTTP methods and other ASCII keys.
std::string upper_ascii(std::string_view text);
// Lower case of every code point (invalid bytes are kept as they are).
std::string lower_text(std::string_view text);

// White space as Unicode counts it (ASCII white space, no-break space, the other space separators,
// line and paragraph separators).
bool is_unicode_space(char32_t code_point);

// Letters, digits and the underscore, in the Unicode sense: what a word is made of.
bool is_word_character(char32_t code_point);
// Whether a word begins or ends at `byte_pos`: exactly one of the code points before and at it
// is a word character (the start and end of the text count as non-word).
bool is_word_boundary(std::string_view text, std::size_t byte_pos);
// The maximal runs of word characters, in order.
std::vector<std::string_view> word_runs(std::string_view text);

// Every white-space run collapsed into one space, and the ends trimmed.
std::string collapse_spaces(std::string_view text);

// Appends `text` the same way, piece by piece: `pending_space` carries a run seen at the end of
// one piece into the next, and no space is written at the start of `out` or of a line in it.
void append_collapsed(std::string& out, std::string_view text, bool& pending_space);
// `text` without Unicode white space at either end.
std::string trim(std::string_view text);

// `text` without control characters (C0, DEL and C1; tab and line breaks included).
std::string strip_control_characters(std::string_view text);

// `text` with every run of "<", one or more characters other than ">", and ">" removed.
std::string remove_tags(std::string_view text);

}  // namespace zoral::utils
