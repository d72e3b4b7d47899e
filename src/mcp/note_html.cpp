// The note sanitiser: the HTML is parsed into the project's tree, so that no piece of a removed
// tag can splice new markup together, then written back element by element under the note
// allow-list. Touches nothing but memory.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "extractor/dom.hpp"
#include "extractor/html_document.hpp"
#include "extractor/url.hpp"
#include "mcp/text.hpp"

namespace zoral::mcp {
namespace {

// A note is the user's own text: nothing of it is cut for size. Nesting stays capped, since the
// parser's time grows with depth times tags.
constexpr extractor::MarkupLimits kNoteLimits = {
    .max_html_bytes = std::numeric_limits<std::size_t>::max(),
    .max_markup_bytes = std::numeric_limits<std::size_t>::max(),
    .max_elements = std::numeric_limits<std::size_t>::max(),
    .max_depth = extractor::kMaxNestingDepth,
};

bool contains(const auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_script_scheme(std::string_view href) {
  const std::string scheme = extractor::url_scheme(href);
  return scheme == "javascript" || scheme == "vbscript" || scheme == "data";
}

// Names a browser's tokenizer reads back as the same one attribute.
bool is_plain_attribute_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.';
  });
}

// Event handlers go; the parser has decoded the values, so a link's scheme is read as a browser
// reads it.
void append_attributes(std::string& out, const GumboNode* element) {
  const GumboVector& attributes = element->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    const std::string_view name = attribute->name;
    if (name.starts_with("on") || !is_plain_attribute_name(name)) continue;
    const std::string_view value = name == "href" && is_script_scheme(attribute->value) ? "#" : attribute->value;
    out += ' ';
    out += name;
    out += "=\"";
    extractor::append_escaped_attribute(out, value);
    out += '"';
  }
}

class NoteWriter {
 public:
  std::string write(const GumboNode* root) {
    push_children(root);
    while (!stack_.empty()) {
      const auto [node, closing] = stack_.back();
      stack_.pop_back();
      if (closing) {
        out_ += "</" + extractor::tag_name(node) + ">";
      } else {
        visit(node);
      }
    }
    return std::move(out_);
  }

 private:
  void visit(const GumboNode* node) {
    if (extractor::is_text(node)) return extractor::append_escaped_text(out_, node->v.text.text);
    if (!extractor::is_element(node)) return;  // comments, the doctype
    const std::string tag = extractor::tag_name(node);
    if (contains(NOTE_DANGEROUS_TAGS, tag)) return;
    if (!contains(NOTE_ALLOWED_TAGS, tag)) return push_children(node);  // unwrapped
    out_ += '<' + tag;
    append_attributes(out_, node);
    out_ += '>';
    if (tag == "br") return;
    stack_.emplace_back(node, true);
    push_children(node);
  }

  void push_children(const GumboNode* element) {
    const GumboVector& children = element->v.element.children;
    for (unsigned i = children.length; i-- > 0;) stack_.emplace_back(static_cast<const GumboNode*>(children.data[i]), false);
  }

  std::string out_;
  std::vector<std::pair<const GumboNode*, bool>> stack_;  // node, and whether its end tag is due
};

}  // namespace

std::string sanitize_html(std::string_view html) {
  if (html.empty()) return "";
  const extractor::HtmlDocument document(html, kNoteLimits);
  return NoteWriter().write(document.root());
}

}  // namespace zoral::mcp
