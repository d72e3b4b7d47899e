// UTF-8 helpers that count and cut text in code points, never inside a byte sequence.
// Pure functions over the bytes they are given.
#pragma once

#include <cstddef>
#include <string_view>

namespace zoral::utils {

bool is_valid_utf8(std::string_view text);

// Code points in `text`; each byte of a broken sequence counts as one.
std::size_t code_point_length(std::string_view text);

// The longest prefix of at most `max_code_points` code points.
std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points);

// Byte offset at which code point number `code_point_offset` starts (text size when past the end).
std::size_t byte_offset(std::string_view text, std::size_t code_point_offset);

// Number of code points that start before `byte_offset` (clamped to the text).
std::size_t code_point_offset(std::string_view text, std::size_t byte_offset);

}  // namespace zoral::utils
