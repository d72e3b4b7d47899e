// A compact copy of a page body for main-content scoring: boilerplate subtrees left out, text
// statistics summed per subtree. Nodes sit in one vector in document order, so every walk is a
// loop over indices, never a recursion on page depth.
#pragma once

#include <gumbo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "extractor/html_document.hpp"

namespace zoral::extractor {

struct PruneRules {
  bool drop_unlikely_classes = true;  // leave out elements whose class or id says boilerplate
  bool weigh_classes = true;          // give class and id names a weight for scoring
};

struct ContentNode {
  const GumboNode* source = nullptr;
  GumboTag tag = GUMBO_TAG_UNKNOWN;  // GUMBO_TAG_UNKNOWN for text (and unknown elements)
  bool is_text = false;
  int parent = -1;
  int first_child = -1;
  int last_child = -1;
  int next_sibling = -1;
  int class_weight = 0;  // from class and id names
  // Statistics of the whole subtree.
  std::uint32_t chars = 0;       // characters of text, each white-space run counted once
  std::uint32_t link_chars = 0;  // characters inside links
  std::uint32_t commas = 0;
  std::uint32_t paragraphs = 0;
  std::uint32_t images = 0;
  std::uint32_t list_items = 0;
  std::uint32_t headings = 0;  // characters inside headings
  std::uint32_t times = 0;     // time elements
  std::uint32_t quoted = 0;    // characters inside blockquotes
  std::uint32_t header_cells = 0;
  bool has_block_child = false;
  bool has_block_descendant = false;
  // Scoring state.
  double score = 0;
  bool scored = false;
  bool removed = false;
};

class ContentTree {
 public:
  ContentTree(const HtmlDocument& document, const PruneRules& rules);

  const std::vector<ContentNode>& nodes() const { return nodes_; }
  std::vector<ContentNode>& nodes() { return nodes_; }
  const ContentNode& operator[](int index) const { return nodes_[static_cast<std::size_t>(index)]; }
  ContentNode& operator[](int index) { return nodes_[static_cast<std::size_t>(index)]; }
  int size() const { return static_cast<int>(nodes_.size()); }

  double link_density(int index) const;
  // Whether `index` lies inside (or is) an element with tag `tag`, looking at most `levels` up.
  bool has_ancestor(int index, GumboTag tag, int levels) const;

 private:
  int add_node(const GumboNode* source, int parent, const PruneRules& rules);
  void sum_statistics();

  std::vector<ContentNode> nodes_;
};

}  // namespace zoral::extractor
