// Reply text helpers.
#include "mcp/reply_text.hpp"

namespace zoral::mcp {

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string or_fallback(const std::optional<std::string>& text, std::string_view fallback) {
  return present(text) ? *text : std::string(fallback);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

std::string grouped_thousands(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return value < 0 ? "-" + digits : digits;
}

std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

}  // namespace zoral::mcp
