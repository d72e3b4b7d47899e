// Small read-only helpers over gumbo nodes: attributes, tag names, element kinds, escaping.
// Pure functions; they never modify the tree.
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>

namespace zoral::extractor {

// The value of attribute `name` of an element, "" when absent (or not an element).
std::string_view attribute(const GumboNode* node, const char* name);
bool has_attribute(const GumboNode* node, const char* name);

bool is_element(const GumboNode* node);
bool is_text(const GumboNode* node);
GumboTag tag_of(const GumboNode* node);

// Lower-case element name, also for tags the parser does not know.
std::string tag_name(const GumboNode* node);

// Elements that start a new line of text (paragraphs, headings, list items, rows, ...).
bool is_block_tag(GumboTag tag);
// Elements that never have content.
bool is_void_tag(GumboTag tag);
// h1 to h6.
bool is_heading_tag(GumboTag tag);

void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attribute(std::string& out, std::string_view value);

}  // namespace zoral::extractor
