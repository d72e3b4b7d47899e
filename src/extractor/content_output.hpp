// Writes a chosen part of a content tree out as HTML or as plain text.
// Pure functions over the tree; removed nodes are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "extractor/content_tree.hpp"

namespace zoral::extractor {

struct RenderOptions {
  bool images = true;
  bool links = true;  // false: links become their text
  bool tables = true;
  std::string_view base_url;  // resolves relative href and src when set
};

// The subtrees rooted at `roots`, in order, as HTML.
std::string render_html(const ContentTree& tree, const std::vector<int>& roots, const RenderOptions& options);

// The same as plain text: one line per block element, white space collapsed, no empty lines.
std::string render_text(const ContentTree& tree, const std::vector<int>& roots, const RenderOptions& options);

}  // namespace zoral::extractor
