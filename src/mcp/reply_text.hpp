// Small pieces every tool reply is written with: optional texts, joined lists, grouped
// numbers, short excerpts and upper-case type labels. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/row.hpp"

namespace zoral::mcp {

// A value that is there and not empty.
bool present(const std::optional<std::string>& text);
// The text, or `fallback` when it is absent or empty.
std::string or_fallback(const std::optional<std::string>& text, std::string_view fallback);
std::string join(const std::vector<std::string>& items, std::string_view separator = ", ");
// The column's text; "" for NULL, a missing column or a value of another storage class.
std::string column_text(const database::Row& row, std::string_view column);
// Lines joined by newlines; trailing empty lines dropped.
std::string reply_of(std::vector<std::string> lines);
// At most `count` code points of the text ("" for none).
std::string first_chars(const std::optional<std::string>& text, std::size_t count);
// At most 200 code points with line breaks as blanks, "..." added when the text was longer.
std::string details_text(std::string_view text);
// "{n} {singular}" with "s" added unless n is 1.
std::string counted(std::int64_t n, std::string_view singular);
// 1234567 as "1,234,567".
std::string grouped_thousands(std::int64_t value);
// "note" as "NOTE".
std::string upper_ascii(std::string_view text);

}  // namespace zoral::mcp
