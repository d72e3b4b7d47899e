// Markup helpers of the extractor's modules.
// Touches nothing outside memory.
#include "extractor/text_util.hpp"

namespace zoral::extractor {

std::string tags_to_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('<', pos);
    const std::size_t close = open == std::string_view::npos ? open : text.find('>', open);
    if (close == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    out += ' ';
    pos = close + 1;
  }
  return out;
}

}  // namespace zoral::extractor
