// Turns the bytes of a fetched page into UTF-8 text for the HTML parser, which reads UTF-8 only.
// Pure functions over memory; conversion goes through glibc's iconv.
#pragma once

#include <string>
#include <string_view>

namespace zoral::extractor {

// The charset a page declares: a byte-order mark first, then the charset parameter of the
// response's Content-Type header, then a meta charset in the first bytes of the markup.
// Lower-case; "" when nothing is declared.
std::string detect_charset(std::string_view bytes, std::string_view content_type = {});

// The page as UTF-8: bytes in a declared charset are converted, undeclared bytes that are not
// valid UTF-8 are read as windows-1252, and anything still invalid becomes U+FFFD.
std::string decode_html(std::string_view bytes, std::string_view content_type = {});

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (valid text is returned unchanged).
std::string repair_utf8(std::string_view text);

}  // namespace zoral::extractor
