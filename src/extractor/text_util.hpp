// Text primitives shared by the extractor's modules: case folding, white space, lengths in code
// points, RE2 string pieces. Pure functions; UTF-8 in, UTF-8 out.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zoral::extractor {

inline re2::StringPiece to_piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

std::string lower_ascii(std::string_view text);
// Lower case of every code point (invalid bytes are kept as they are).
std::string lower_text(std::string_view text);

// White space as Unicode counts it (ASCII white space, no-break space, the other space separators,
// line and paragraph separators).
bool is_unicode_space(char32_t code_point);

// Every white-space run collapsed into one space, and the ends trimmed.
std::string collapse_spaces(std::string_view text);

// Appends `text` the same way, piece by piece: `pending_space` carries a run seen at the end of
// one piece into the next, and no space is written at the start of `out` or of a line in it.
void append_collapsed(std::string& out, std::string_view text, bool& pending_space);
std::string trim(std::string_view text);

std::size_t code_point_count(std::string_view text);
// The first `count` code points of `text` (all of it when shorter); never cuts a sequence.
std::string_view first_code_points(std::string_view text, std::size_t count);

// `text` with each tag (from "<" to the next ">") replaced by a space.
std::string tags_to_spaces(std::string_view text);

}  // namespace zoral::extractor
