// Finds the main content of a parsed page: text-density scoring of paragraphs and their
// containers, with sibling merging and link-density cleaning, plus a secondary algorithm for
// pages where that finds too little. Pure in-memory work.
#pragma once

#include <string_view>
#include <vector>

#include "extractor/content_tree.hpp"
#include "extractor/html_document.hpp"

namespace zoral::extractor {

struct MainContent {
  ContentTree tree;
  std::vector<int> roots;  // subtrees of `tree` that make the content, in page order; empty: none
};

// `title` is the page title, left out where the content repeats it as a heading;
// `allow_fallback` allows the secondary algorithm.
MainContent find_main_content(const HtmlDocument& document, std::string_view title, bool allow_fallback);

}  // namespace zoral::extractor
