// Code-point walking, case folding and white space over UTF-8 with utf8proc.
// Pure functions; no I/O.
#include "utils/text.hpp"

#include <utf8proc.h>

namespace zoral::utils {
namespace {

// Bytes taken by the code point at `pos`, 1 for a broken sequence; `valid` tells which.
std::size_t sequence_length(std::string_view text, std::size_t pos, bool& valid) {
  // An ASCII byte is a whole sequence: most stored text is, and the counts of previews and
  // highlights walk it byte by byte.
  valid = true;
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  utf8proc_int32_t code_point = 0;
  const auto* start = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  // Only the bytes left in the text are offered, so a sequence cut off by the end of the text
  // counts as broken instead of being read past the end.
  const utf8proc_ssize_t length = utf8proc_iterate(start, static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
  valid = length > 0;
  // A broken sequence still advances by one byte, without which the loops that add this length to
  // their position would never end.
  return valid ? static_cast<std::size_t>(length) : 1;
}

std::size_t sequence_length(std::string_view text, std::size_t pos) {
  bool valid = false;
  return sequence_length(text, pos, valid);
}

// Decodes the code point at `i` and moves `i` past it; an invalid byte reads as itself.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return static_cast<unsigned char>(text[i++]);
  utf8proc_int32_t code_point = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
  const utf8proc_ssize_t length = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - i), &code_point);
  // The broken byte comes back as the code point of the same number: a lone 0xE9 gives U+00E9. A
  // caller that must tell the two apart checks that one byte was taken and that it is 0x80 or
  // above, as lower_text does.
  if (length <= 0) {
    ++i;
    return static_cast<unsigned char>(text[i - 1]);
  }
  i += static_cast<std::size_t>(length);
  return static_cast<char32_t>(code_point);
}

void append_code_point(std::string& out, char32_t code_point) {
  // Four bytes hold the longest UTF-8 sequence; utf8proc answers the length without writing a
  // terminator.
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  for (std::size_t pos = 0; pos < text.size() && valid;) pos += sequence_length(text, pos, valid);
  return valid;
}

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  // The second byte is where overlong forms, surrogates and values above U+10FFFF show, so its
  // range narrows for four lead bytes; later bytes take the full 0x80 to 0xBF.
  unsigned char second_low = 0x80, second_high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, 0x80 to 0xBF are continuation bytes and 0xF5
  // upward would pass U+10FFFF, so all of these fall through to a length of one, not well formed.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return {i, false};
    const auto byte = static_cast<unsigned char>(text[at + i]);
    const bool fits = i == 1 ? byte >= second_low && byte <= second_high : byte >= 0x80 && byte <= 0xBF;
    // The bytes accepted so far form the broken piece and the one that did not fit is left for the
    // next read: E2 82 41 gives length 2, and reading goes on at 41.
    if (!fits) return {i, false};
  }
  return {length, true};
}

std::size_t code_point_length(std::string_view text) { return code_point_offset(text, text.size()); }

std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) {
  return text.substr(0, byte_offset(text, max_code_points));
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  const auto is_continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  // Every byte that is not a continuation byte begins a sequence; within three bytes of the cut
  // there is the start of the sequence the cut may fall into.
  std::size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && is_continuation(start)) --start;
  // With 61 E2 82 AC and a limit of 3, `start` walks back from 3 to 1; the sequence there would
  // end at 4, past the limit, so only the first byte is kept. A cut is left where it is when the
  // sequence found ends by then, or when three steps back still show a continuation byte, which no
  // well-formed sequence has.
  if (is_continuation(start) || start + utf8_sequence_at(text, start).length <= max_bytes) return text.substr(0, max_bytes);
  return text.substr(0, start);
}

std::size_t byte_offset(std::string_view text, std::size_t code_point_offset) {
  std::size_t pos = 0;
  // Finding an offset walks the text from its start, so calling this for each position of a long
  // text costs quadratic time.
  for (std::size_t seen = 0; seen < code_point_offset && pos < text.size(); ++seen) pos += sequence_length(text, pos);
  return pos;
}

std::size_t code_point_offset(std::string_view text, std::size_t byte_offset) {
  std::size_t count = 0;
  // A sequence that begins before the offset counts whole even when the offset falls inside it:
  // offset 1 in a three-byte character gives 1.
  for (std::size_t pos = 0; pos < byte_offset && pos < text.size(); ++count) pos += sequence_length(text, pos);
  return count;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences are all 0x80 or above, so they never match and UTF-8 text
    // stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t code_point = next_code_point(text, i);
    // A well-formed sequence outside ASCII takes at least two bytes, so a single byte of 0x80 or
    // above can only be a broken one; encoding its number would turn it into two bytes.
    if (i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      out += text[start];  // an invalid byte stays as it is
    } else {
      // One code point maps to one code point, but its encoded length may differ, so offsets into
      // the input need not fit the result.
      append_code_point(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(code_point))));
    }
  }
  return out;
}

bool is_unicode_space(char32_t code_point) {
  // U+001C to U+001F, U+0085 and the tab and line break characters have the control category, so
  // the category test below would miss them.
  if (code_point == ' ' || (code_point >= 0x09 && code_point <= 0x0D) || (code_point >= 0x1C && code_point <= 0x1F) ||
      code_point == 0x85) {
    return true;
  }
  if (code_point < 0x80) return false;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

void append_collapsed(std::string& out, std::string_view text, bool& pending_space) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (is_unicode_space(next_code_point(text, i))) {
      // The space is only noted here and written before the next visible character, so a run at
      // the end of the text adds nothing: "a \t b " appends "a b" and leaves the flag set for the
      // next piece.
      pending_space = true;
      continue;
    }
    // A run that meets an empty `out` or a fresh line is dropped, yet the flag is cleared either
    // way, or the space would turn up after the first character.
    if (pending_space && !out.empty() && out.back() != '\n') out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
}

bool is_word_character(char32_t code_point) {
  if (code_point == U'_') return true;
  // Combining marks are not among these categories, so a letter followed by a separate accent mark
  // ends its word run at the mark.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_word_boundary(std::string_view text, std::size_t byte_pos) {
  bool after = false;
  if (byte_pos < text.size()) {
    std::size_t i = byte_pos;
    after = is_word_character(next_code_point(text, i));
  }
  bool before = false;
  if (byte_pos > 0 && byte_pos <= text.size()) {
    // Steps back over continuation bytes to the start of the code point before the position, at
    // most four bytes, the longest sequence.
    std::size_t start = byte_pos - 1;
    while (start > 0 && byte_pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    before = is_word_character(next_code_point(text, start));
  }
  // Positions 0 and 3 of "abc" are boundaries while 1 and 2 are not. In an empty text, or past the
  // end, both sides are non-word and the answer is false.
  return before != after;
}

std::vector<std::string_view> word_runs(std::string_view text) {
  // The runs are views into `text`, so its bytes must outlive them.
  std::vector<std::string_view> runs;
  std::size_t run_start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t here = i;
    const bool word = is_word_character(next_code_point(text, i));
    if (word && run_start == std::string_view::npos) run_start = here;
    if (!word && run_start != std::string_view::npos) {
      runs.push_back(text.substr(run_start, here - run_start));
      run_start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text meets no non-word character to close it.
  if (run_start != std::string_view::npos) runs.push_back(text.substr(run_start));
  return runs;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  append_collapsed(out, text, pending_space);
  return out;
}

std::string trim(std::string_view text) {
  // These starting values mean that no visible character has been seen: if they stay, `first` is
  // not below `end` and the result is empty. For " ab " they become 1 and 3.
  std::size_t first = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!is_unicode_space(next_code_point(text, i))) {
      if (first == text.size()) first = start;
      end = i;
    }
  }
  return first >= end ? std::string() : std::string(text.substr(first, end - first));
}

std::string remove_tags(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t pos = 0;
  for (auto open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
    const auto close = text.find('>', open + 1);
    // With no ">" after this "<", none follows a later "<" either, so the rest is kept as text.
    if (close == std::string_view::npos) break;
    if (close == open + 1) continue;  // "<>" holds no character, so it is not a tag
    kept.append(text.substr(pos, open - pos));
    pos = close + 1;
    // The search resumes after the tag, so a "<" inside it opens nothing: "a<b<c>d" becomes "ad".
    open = close;
  }
  kept.append(text.substr(pos));
  return kept;
}

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t code_point = next_code_point(text, i);
    // Nothing takes the place of a removed character, so "a\nb" becomes "ab" with its words
    // joined.
    if (utf8proc_category(static_cast<utf8proc_int32_t>(code_point)) != UTF8PROC_CATEGORY_CC)
      out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace zoral::utils
