// Charset detection (BOM, header, meta) and conversion to UTF-8 with iconv.
// Touches nothing outside memory.
#include "extractor/charset.hpp"

#include <iconv.h>
#include <re2/re2.h>

#include <cerrno>
#include <optional>

#include "utils/text.hpp"

namespace zoral::extractor {
namespace {

// Browsers look for the meta charset within the first 1024 bytes; real pages put long
// head content first, so we look a little further.
constexpr std::size_t kMetaScanBytes = 4096;

struct ByteOrderMark {
  std::string_view bytes;
  std::string_view charset;
};
constexpr ByteOrderMark kByteOrderMarks[] = {
    {"\xEF\xBB\xBF", "utf-8"}, {"\xFF\xFE", "utf-16le"}, {"\xFE\xFF", "utf-16be"}};

const ByteOrderMark* byte_order_mark(std::string_view bytes) {
  for (const ByteOrderMark& mark : kByteOrderMarks) {
    if (bytes.starts_with(mark.bytes)) return &mark;
  }
  return nullptr;
}

std::string charset_parameter(std::string_view text) {
  static const RE2 pattern(R"re((?i)charset\s*=\s*["']?\s*([a-z0-9_:.\-]+))re");
  std::string charset;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &charset)) return utils::lower_ascii(charset);
  return {};
}

std::string meta_charset(std::string_view bytes) {
  static const RE2 pattern(R"re((?i)<meta\b[^>]*?charset\s*=\s*["']?\s*([a-z0-9_:.\-]+))re");
  const std::string_view head = bytes.substr(0, kMetaScanBytes);
  std::string charset;
  if (RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), pattern, &charset)) return utils::lower_ascii(charset);
  return {};
}

bool is_utf8_name(std::string_view charset) { return charset == "utf-8" || charset == "utf8"; }

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto sequence = utils::utf8_sequence_at(text, i);
  return sequence.well_formed ? sequence.length : 0;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Converts with iconv; an unknown charset gives nothing, unconvertible bytes are skipped.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset) {
  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t written = 0;
  while (in_left > 0) {
    char* out_ptr = out.data() + written;
    std::size_t out_left = out.size() - written;
    const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    written = out.size() - out_left;
    if (result != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ || errno == EINVAL) {
      ++in_ptr;  // an undecodable byte (or a cut sequence at the end) is dropped
      --in_left;
    } else {
      break;
    }
  }
  iconv_close(converter);
  out.resize(written);
  return out;
}

}  // namespace

std::string detect_charset(std::string_view bytes, std::string_view content_type) {
  if (const ByteOrderMark* mark = byte_order_mark(bytes)) return std::string(mark->charset);
  if (std::string header = charset_parameter(content_type); !header.empty()) return header;
  return meta_charset(bytes);
}

std::string repair_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string decode_html(std::string_view bytes, std::string_view content_type) {
  std::string charset = detect_charset(bytes, content_type);
  if (const ByteOrderMark* mark = byte_order_mark(bytes)) bytes.remove_prefix(mark->bytes.size());
  // Pages often declare latin-1 or ascii yet hold UTF-8; valid UTF-8 is nearly never an
  // accident in another charset, so it wins over a single-byte declaration.
  const bool single_byte_claim = charset.empty() || charset == "iso-8859-1" || charset == "latin1" ||
                                 charset == "us-ascii" || charset == "ascii" || charset == "windows-1252";
  if (is_utf8_name(charset) || (single_byte_claim && is_valid_utf8(bytes))) return repair_utf8(bytes);
  // Browsers read latin-1 and ascii labels as windows-1252 as well.
  if (single_byte_claim) charset = "windows-1252";
  if (std::optional<std::string> converted = iconv_to_utf8(bytes, charset)) return repair_utf8(*converted);
  return repair_utf8(bytes);
}

}  // namespace zoral::extractor
