// Small pieces every tool reply is written with: optional texts, joined lists, grouped
// numbers and upper-case type labels. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoral::mcp {

// A value that is there and not empty.
bool present(const std::optional<std::string>& text);
// The text, or `fallback` when it is absent or empty.
std::string or_fallback(const std::optional<std::string>& text, std::string_view fallback);
std::string join(const std::vector<std::string>& items, std::string_view separator = ", ");
// 1234567 as "1,234,567".
std::string grouped_thousands(std::int64_t value);
// "note" as "NOTE".
std::string upper_ascii(std::string_view text);

}  // namespace zoral::mcp
