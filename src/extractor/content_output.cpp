// The extractor's own HTML and text serialisers.
// Touches nothing outside memory.
#include "extractor/content_output.hpp"

#include <utility>

#include "extractor/dom.hpp"
#include "extractor/url.hpp"
#include "utils/text.hpp"

namespace zoral::extractor {
namespace {

// Attributes worth handing to the sanitiser; the rest is styling and scripting.
bool is_kept_attribute(std::string_view name) {
  return name == "href" || name == "src" || name == "alt" || name == "title" || name == "width" || name == "height" ||
         name == "colspan" || name == "rowspan" || name == "scope" || name == "class";
}

// Lazy-loading pages keep the real address in a data attribute and a placeholder in src.
std::string_view image_source(const GumboNode* image) {
  const std::string_view src = attribute(image, "src");
  if (!src.empty() && !src.starts_with("data:")) return src;
  for (const char* name : {"data-src", "data-lazy-src", "data-original", "data-url"}) {
    if (const std::string_view lazy = attribute(image, name); !lazy.empty()) return lazy;
  }
  return src;
}

std::string address(std::string_view value, const RenderOptions& options) {
  if (options.base_url.empty() || value.empty()) return std::string(value);
  return resolve_url(options.base_url, value);
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_escaped_attribute(out, value);
  out += '"';
}

void append_start_tag(std::string& out, const GumboNode* element, const std::string& name,
                      const RenderOptions& options) {
  out += '<';
  out += name;
  const GumboVector& attributes = element->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attributes.data[i]);
    const std::string_view attr_name = attr->name;
    if (!is_kept_attribute(attr_name)) continue;
    if (attr_name == "src" && element->v.element.tag == GUMBO_TAG_IMG) continue;
    if (attr_name == "href" || attr_name == "src") {
      append_attribute(out, attr_name, address(attr->value, options));
    } else {
      append_attribute(out, attr_name, attr->value);
    }
  }
  if (element->v.element.tag == GUMBO_TAG_IMG) {
    if (const std::string_view src = image_source(element); !src.empty())
      append_attribute(out, "src", address(src, options));
  }
  out += '>';
}

bool is_table_part(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_COL:
      return true;
    default:
      return false;
  }
}

// Whether the element is written out as a tag; when not, its content still is (a link without
// links, a table without tables), except for images, which have none.
bool writes_tag(GumboTag tag, const RenderOptions& options) {
  if (tag == GUMBO_TAG_A) return options.links;
  if (is_table_part(tag)) return options.tables;
  return true;
}

// Visits the subtree of `root` in document order without recursion: `enter` for each node before
// its children, `leave` for each element after them. `enter` answers whether to descend.
template <typename Enter, typename Leave>
void walk(const ContentTree& tree, int root, Enter enter, Leave leave) {
  std::vector<std::pair<int, bool>> stack{{root, false}};
  std::vector<int> children;
  while (!stack.empty()) {
    const auto [index, leaving] = stack.back();
    stack.pop_back();
    const ContentNode& node = tree[index];
    if (leaving) {
      leave(node);
      continue;
    }
    if (node.removed || !enter(node)) continue;
    if (node.is_text) continue;
    stack.emplace_back(index, true);
    children.clear();
    for (int child = node.first_child; child >= 0; child = tree[child].next_sibling) children.push_back(child);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, false);
  }
}

void end_line(std::string& text, bool& pending_space) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  pending_space = false;
}

}  // namespace

std::string render_html(const ContentTree& tree, const std::vector<int>& roots, const RenderOptions& options) {
  std::string html;
  for (int root : roots) {
    walk(
        tree, root,
        [&](const ContentNode& node) {
          if (node.is_text) {
            append_escaped_text(html, node.source->v.text.text);
            return false;
          }
          if (node.tag == GUMBO_TAG_IMG && !options.images) return false;
          if (writes_tag(node.tag, options)) append_start_tag(html, node.source, tag_name(node.source), options);
          return true;
        },
        [&](const ContentNode& node) {
          if (writes_tag(node.tag, options) && !is_void_tag(node.tag)) html += "</" + tag_name(node.source) + ">";
        });
  }
  return html;
}

std::string render_text(const ContentTree& tree, const std::vector<int>& roots, const RenderOptions& options) {
  std::string text;
  bool pending_space = false;
  for (int root : roots) {
    walk(
        tree, root,
        [&](const ContentNode& node) {
          if (node.is_text) {
            utils::append_collapsed(text, node.source->v.text.text, pending_space);
            return false;
          }
          if (is_table_part(node.tag) && !options.tables) return false;
          // Captions belong to their images: without images they are noise in the text.
          if (node.tag == GUMBO_TAG_FIGCAPTION && !options.images) return false;
          if (node.tag == GUMBO_TAG_TD || node.tag == GUMBO_TAG_TH) pending_space = true;
          if (is_block_tag(node.tag) && node.tag != GUMBO_TAG_TD && node.tag != GUMBO_TAG_TH)
            end_line(text, pending_space);
          return true;
        },
        [&](const ContentNode& node) {
          if (node.tag == GUMBO_TAG_TD || node.tag == GUMBO_TAG_TH)
            pending_space = true;
          else if (is_block_tag(node.tag))
            end_line(text, pending_space);
        });
    end_line(text, pending_space);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace zoral::extractor
