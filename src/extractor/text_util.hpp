// Text primitives of the extractor's modules beside the general ones of utils/text.hpp: RE2 string
// pieces and tag stripping. Pure functions; UTF-8 in, UTF-8 out.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace zoral::extractor {

inline re2::StringPiece to_piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// `text` with each tag (from "<" to the next ">") replaced by a space.
std::string tags_to_spaces(std::string_view text);

}  // namespace zoral::extractor
