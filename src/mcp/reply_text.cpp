// Reply text helpers.
#include "mcp/reply_text.hpp"

#include "utils/text.hpp"

namespace zoral::mcp {

// Turns optional values, database columns and numbers into reply strings, with absent or empty
// input giving a fallback or an empty string instead of an error.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string or_fallback(const std::optional<std::string>& text, std::string_view fallback) {
  return present(text) ? *text : std::string(fallback);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (const auto& item : items) {
    // Tests the text so far, not the index: {"a", "", "b"} gives "a, , b", but {"", "a"} gives
    // just "a".
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

std::string column_text(const database::Row& row, std::string_view column) {
  const auto* value = row.find(column);
  return value && value->is_text() ? value->as_text() : "";
}

std::string reply_of(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return join(lines, "\n");
}

std::string first_chars(const std::optional<std::string>& text, std::size_t count) {
  return std::string(utils::truncate_code_points(text.value_or(""), count));
}

std::string details_text(std::string_view text) {
  constexpr std::size_t kDetailsLength = 200;
  std::string details(utils::truncate_code_points(text, kDetailsLength));
  for (char& c : details)
    if (c == '\n' || c == '\r') c = ' ';
  // Replacing line breaks swaps one byte for one, so the byte sizes differ only when the text was
  // cut.
  if (details.size() < text.size()) details += "...";
  return details;
}

std::string counted(std::int64_t n, std::string_view singular) {
  return std::to_string(n) + " " + std::string(singular) + (n == 1 ? "" : "s");
}

std::string grouped_thousands(std::int64_t value) {
  const std::string digits = std::to_string(value);
  const std::size_t first = value < 0 ? 1 : 0;  // past the sign
  std::string grouped = digits.substr(0, first);
  for (std::size_t i = first; i < digits.size(); ++i) {
    // For 1234567 commas go in where 6 and 3 digits remain. The i > first test keeps -123 from
    // becoming "-,123".
    if (i > first && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  // Only a to z change; bytes of multi-byte UTF-8 characters fall outside that range and pass
  // through whole.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

}  // namespace zoral::mcp
