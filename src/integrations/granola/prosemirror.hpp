// The conversion of Granola's rich-text documents (ProseMirror JSON: nodes with type, content,
// attrs and marks) to HTML and to Markdown. Both walk the tree with an explicit stack, so a
// document of any depth converts without recursion. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zoral::integrations::granola {

// Nodes nested deeper than this contribute only their children, without their own markup: the
// note's sanitiser drops such depths anyway, and the cap keeps every conversion linear.
inline constexpr std::size_t kMaxRenderedDepth = 512;

// The text with &, <, >, " and ' written as entities.
std::string escape_html(std::string_view text);

// "" for an empty or absent node (anything but an object).
std::string prosemirror_to_html(const nlohmann::json& node);
std::string prosemirror_to_markdown(const nlohmann::json& node);

}  // namespace zoral::integrations::granola
