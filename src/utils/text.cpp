// Code-point walking over UTF-8 with utf8proc.
// Pure functions; no I/O.
#include "utils/text.hpp"

#include <utf8proc.h>

namespace zoral::utils {
namespace {

// Bytes taken by the code point at `pos`, 1 for a broken sequence; `valid` tells which.
std::size_t sequence_length(std::string_view text, std::size_t pos, bool& valid) {
  utf8proc_int32_t code_point = 0;
  const auto* start = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  const utf8proc_ssize_t length = utf8proc_iterate(start, static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
  valid = length > 0;
  return valid ? static_cast<std::size_t>(length) : 1;
}

std::size_t sequence_length(std::string_view text, std::size_t pos) {
  bool valid = false;
  return sequence_length(text, pos, valid);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  for (std::size_t pos = 0; pos < text.size() && valid;) pos += sequence_length(text, pos, valid);
  return valid;
}

std::size_t code_point_length(std::string_view text) { return code_point_offset(text, text.size()); }

std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) {
  return text.substr(0, byte_offset(text, max_code_points));
}

std::size_t byte_offset(std::string_view text, std::size_t code_point_offset) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < code_point_offset && pos < text.size(); ++seen) pos += sequence_length(text, pos);
  return pos;
}

std::size_t code_point_offset(std::string_view text, std::size_t byte_offset) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < byte_offset && pos < text.size(); ++count) pos += sequence_length(text, pos);
  return count;
}

}  // namespace zoral::utils
