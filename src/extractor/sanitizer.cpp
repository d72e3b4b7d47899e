// Sanitising through our own tree: parse, keep what the allow-lists allow, clean up, serialise.
// Touches nothing outside memory.
#include "extractor/sanitizer.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "extractor/dom.hpp"
#include "extractor/html_document.hpp"
#include "extractor/text_util.hpp"
#include "extractor/url.hpp"
#include "utils/text.hpp"

namespace zoral::extractor {
namespace {

constexpr std::array<std::string_view, 4> kLinkAttributes = {"href", "title", "rel", "target"};
constexpr std::array<std::string_view, 6> kImageAttributes = {"src", "alt", "title", "width", "height", "loading"};
constexpr std::array<std::string_view, 2> kCellAttributes = {"colspan", "rowspan"};
constexpr std::array<std::string_view, 3> kHeaderCellAttributes = {"colspan", "rowspan", "scope"};
constexpr std::array<std::string_view, 1> kClassAttribute = {"class"};
constexpr std::array<std::string_view, 3> kCheckboxAttributes = {"type", "checked", "disabled"};
// What the note editor writes beyond the shared lists: mention spans and task items.
constexpr std::array<std::string_view, 4> kNoteSpanAttributes = {"class", "data-type", "data-id", "data-label"};
constexpr std::array<std::string_view, 3> kNoteTaskItemAttributes = {"class", "data-type", "data-checked"};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Every word of a note or an import is kept: the article caps and clean-ups do not apply.
bool keeps_every_word(SanitizeProfile profile) { return profile != SanitizeProfile::article; }

// Elements whose content is code or inert markup, never text to show; for imports also the
// document's head, whose title the importer already has.
bool is_dropped_with_content(std::string_view tag, SanitizeProfile profile) {
  if (keeps_every_word(profile) && (tag == "head" || tag == "title")) return true;
  return tag == "script" || tag == "style" || tag == "noscript" || tag == "template";
}

bool is_allowed_tag(std::string_view tag, SanitizeProfile profile) {
  if (profile == SanitizeProfile::note && tag == "input") return true;
  return std::find(ALLOWED_TAGS.begin(), ALLOWED_TAGS.end(), tag) != ALLOWED_TAGS.end();
}

std::span<const std::string_view> allowed_attributes(std::string_view tag, SanitizeProfile profile) {
  if (profile == SanitizeProfile::note) {
    if (tag == "input") return kCheckboxAttributes;
    if (tag == "span") return kNoteSpanAttributes;
    if (tag == "ul" || tag == "li") return kNoteTaskItemAttributes;
  }
  return ALLOWED_ATTRIBUTES(tag);
}

bool is_allowed_attribute(std::string_view tag, std::string_view name, SanitizeProfile profile) {
  if (profile == SanitizeProfile::import && name == "class") return false;
  const auto allowed = allowed_attributes(tag, profile);
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

// A note's input element is a checkbox or nothing: other inputs would take the user's typing.
bool is_checkbox(const Attributes& attributes) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [](const auto& a) { return a.first == "type" && a.second == "checkbox"; });
}

bool is_absolute_web_address(std::string_view value) {
  return value.starts_with("http://") || value.starts_with("https://");
}

// Relative image sources become absolute; a single-quoted empty one becomes the base itself.
std::string resolved_image_source(const GumboAttribute& src, std::string_view base_url) {
  const std::string_view value = src.value;
  if (base_url.empty() || is_absolute_web_address(value) || value.starts_with("data:")) return std::string(value);
  if (value.empty()) {
    const bool single_quoted = src.original_value.length > 0 && src.original_value.data[0] == '\'';
    return single_quoted ? std::string(base_url) : std::string();
  }
  return resolve_url(base_url, value);
}

// Tag and text point into the parsed document, which outlives the tree.
struct CleanNode {
  std::string_view tag;  // "" for text
  std::string_view text;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<int> children;
  bool removed = false;
  int unwrap_to = -1;  // a one-cell table is written as the content of this cell
};

bool has_name(const std::pair<std::string, std::string>& attribute_entry, std::string_view name) {
  return attribute_entry.first == name;
}

// The allowed attributes of an element in page order, with link and image addresses checked.
Attributes allowed_attributes_of(const GumboNode* element, std::string_view tag, std::string_view base_url,
                                 SanitizeProfile profile) {
  Attributes kept;
  const GumboVector& attributes = element->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attributes.data[i]);
    const std::string_view name = attr->name;
    if (!is_allowed_attribute(tag, name, profile)) continue;
    std::string value = tag == "img" && name == "src" ? resolved_image_source(*attr, base_url) : std::string(attr->value);
    if (tag == "img" && name == "src" && !is_safe_image_source(value)) continue;
    if (tag == "a" && name == "href" && !is_safe_link(value)) continue;
    kept.emplace_back(name, std::move(value));
  }
  return kept;
}

// Links write href first; links to other sites open apart, without handing over this window.
void arrange_link_attributes(Attributes& kept) {
  const auto href = std::find_if(kept.begin(), kept.end(), [](const auto& a) { return has_name(a, "href"); });
  if (href == kept.end()) return;
  std::rotate(kept.begin(), href, href + 1);
  if (!is_absolute_web_address(kept.front().second)) return;
  std::erase_if(kept, [](const auto& a) { return has_name(a, "target") || has_name(a, "rel"); });
  kept.insert(kept.begin() + 1, {{"target", "_blank"}, {"rel", "noopener noreferrer"}});
}

void arrange_image_attributes(Attributes& kept) {
  if (!kept.empty()) kept.emplace(kept.begin(), "loading", "lazy");
}

class CleanTree {
 public:
  CleanTree(const HtmlDocument& document, std::string_view base_url, SanitizeProfile profile)
      : base_url_(base_url), profile_(profile) {
    nodes_.reserve(document.node_estimate());
    nodes_.emplace_back();  // the root holds the fragment
    std::vector<std::pair<const GumboNode*, int>> stack;
    push_children(stack, document.body(), 0);
    while (!stack.empty()) {
      const auto [source, parent] = stack.back();
      stack.pop_back();
      add(stack, source, parent);
    }
  }

  void remove_empty_elements();
  void unwrap_one_cell_tables();
  std::string serialize() const;

 private:
  static void push_children(std::vector<std::pair<const GumboNode*, int>>& stack, const GumboNode* element,
                            int parent) {
    const GumboVector& children = element->v.element.children;
    for (unsigned i = children.length; i-- > 0;)
      stack.emplace_back(static_cast<const GumboNode*>(children.data[i]), parent);
  }

  void add(std::vector<std::pair<const GumboNode*, int>>& stack, const GumboNode* source, int parent) {
    if (is_text(source)) {
      append_node(parent).text = source->v.text.text;
      return;
    }
    if (!is_element(source)) return;
    // No unknown tag is allowed: those read as "" and are unwrapped.
    const GumboTag known = tag_of(source);
    const std::string_view tag = known == GUMBO_TAG_UNKNOWN ? "" : gumbo_normalized_tagname(known);
    if (is_dropped_with_content(tag, profile_)) return;
    if (!is_allowed_tag(tag, profile_)) {
      push_children(stack, source, parent);  // unwrapped: the content stays
      return;
    }
    Attributes attributes = allowed_attributes_of(source, tag, base_url_, profile_);
    if (keeps_every_word(profile_) && tag == "span" && attributes.empty()) {
      push_children(stack, source, parent);  // a bare span says nothing
      return;
    }
    if (tag == "input" && !is_checkbox(attributes)) return;
    if (tag == "a") arrange_link_attributes(attributes);
    if (tag == "img") {
      // An image without a source shows nothing.
      if (std::none_of(attributes.begin(), attributes.end(), [](const auto& a) { return has_name(a, "src"); })) return;
      arrange_image_attributes(attributes);
    }
    const int index = static_cast<int>(nodes_.size());
    CleanNode& node = append_node(parent);
    node.tag = tag;
    node.attributes = std::move(attributes);
    push_children(stack, source, index);
  }

  CleanNode& append_node(int parent) {
    nodes_[static_cast<std::size_t>(parent)].children.push_back(static_cast<int>(nodes_.size()));
    return nodes_.emplace_back();
  }

  const CleanNode& at(int index) const { return nodes_[static_cast<std::size_t>(index)]; }
  CleanNode& at(int index) { return nodes_[static_cast<std::size_t>(index)]; }

  bool only_blank_text_and(int index, const std::vector<int>& element_children) const;
  std::optional<int> single_cell(int table) const;

  std::string_view base_url_;
  SanitizeProfile profile_;
  std::vector<CleanNode> nodes_;  // parents before children
};

constexpr int kEmptyElementPasses = 5;

// Imported notes are capped by their importers (10 MB); nothing below that is cut.
constexpr MarkupLimits kImportLimits{kMaxHtmlBytes, kMaxHtmlBytes, std::numeric_limits<std::size_t>::max(), true};

// Which clean-up step of a pass can remove an element when it is empty; 0: none.
int empty_element_step(std::string_view tag) {
  if (tag == "p" || tag == "span" || tag == "div" || tag == "figure" || tag == "figcaption") return 1;
  if (tag == "td" || tag == "th" || tag == "tr") return 2;
  if (tag == "thead" || tag == "tbody" || tag == "tfoot") return 3;
  if (tag == "table") return 4;
  return 0;
}

bool is_blank(std::string_view text, bool nbsp_counts_as_blank) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') continue;
    if (nbsp_counts_as_blank && text.compare(i, 2, "\xC2\xA0") == 0) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// Emulates the passes: each pass applies the steps in order, so an element whose children go in
// an earlier step of the same pass goes in that pass too, else one pass later.
void CleanTree::remove_empty_elements() {
  struct Removal {
    int pass = 0;  // 0: stays
    int step = 0;
  };
  std::vector<Removal> removal(nodes_.size());
  for (std::size_t i = nodes_.size(); i-- > 1;) {
    const CleanNode& node = nodes_[i];
    const int step = empty_element_step(node.tag);
    if (step == 0) continue;
    Removal latest{1, 0};
    bool empty = true;
    for (int child : node.children) {
      const CleanNode& part = at(child);
      if (part.tag.empty()) {
        empty = empty && is_blank(part.text, step == 1);
        continue;
      }
      const Removal& inner = removal[static_cast<std::size_t>(child)];
      if (inner.pass == 0) empty = false;
      const Removal after = inner.step < step ? Removal{inner.pass, step} : Removal{inner.pass + 1, step};
      if (after.pass > latest.pass || (after.pass == latest.pass && after.step > latest.step)) latest = after;
    }
    if (empty && latest.pass <= kEmptyElementPasses) removal[i] = {latest.pass, step};
  }
  for (std::size_t i = 1; i < nodes_.size(); ++i) nodes_[i].removed = removal[i].pass > 0;
}

bool CleanTree::only_blank_text_and(int index, const std::vector<int>& element_children) const {
  for (int child : at(index).children) {
    const CleanNode& part = at(child);
    if (part.removed) continue;
    if (part.tag.empty()
            ? !is_blank(part.text, false)
            : std::find(element_children.begin(), element_children.end(), child) == element_children.end()) {
      return false;
    }
  }
  return true;
}

// The one data cell of a table that holds one row with one cell, the row optionally in a tbody.
std::optional<int> CleanTree::single_cell(int table) const {
  const auto elements = [&](int index) {
    std::vector<int> found;
    for (int child : at(index).children) {
      if (!at(child).removed && !at(child).tag.empty()) found.push_back(child);
    }
    return found;
  };
  std::vector<int> rows = elements(table);
  if (rows.size() != 1 || !only_blank_text_and(table, rows)) return std::nullopt;
  if (at(rows[0]).tag == "tbody") {
    const int body = rows[0];
    rows = elements(body);
    if (rows.size() != 1 || !only_blank_text_and(body, rows)) return std::nullopt;
  }
  if (at(rows[0]).tag != "tr") return std::nullopt;
  const std::vector<int> cells = elements(rows[0]);
  if (cells.size() != 1 || at(cells[0]).tag != "td" || !only_blank_text_and(rows[0], cells)) return std::nullopt;
  return cells[0];
}

void CleanTree::unwrap_one_cell_tables() {
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    if (nodes_[i].tag == "table" && !nodes_[i].removed) {
      if (const std::optional<int> cell = single_cell(static_cast<int>(i))) nodes_[i].unwrap_to = *cell;
    }
  }
}

std::string CleanTree::serialize() const {
  std::string html;
  // Entries: node index, and whether its end tag is due.
  std::vector<std::pair<int, bool>> stack;
  const auto push_children = [&](int index) {
    const auto& children = at(index).children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, false);
  };
  push_children(0);
  while (!stack.empty()) {
    const auto [index, closing] = stack.back();
    stack.pop_back();
    const CleanNode& node = at(index);
    if (closing) {
      html += "</";
      html += node.tag;
      html += '>';
      continue;
    }
    if (node.removed) continue;
    if (node.tag.empty()) {
      append_escaped_text(html, node.text);
      continue;
    }
    if (node.unwrap_to >= 0) {
      push_children(node.unwrap_to);
      continue;
    }
    html += '<';
    html += node.tag;
    for (const auto& [name, value] : node.attributes) {
      html += ' ';
      html += name;
      html += "=\"";
      append_escaped_attribute(html, value);
      html += '"';
    }
    html += '>';
    if (node.tag == "br" || node.tag == "hr" || node.tag == "img" || node.tag == "input") continue;
    stack.emplace_back(index, true);
    push_children(index);
  }
  return html;
}

// Three or more line breaks in one white-space run become a paragraph break.
std::string squeeze_blank_lines(std::string_view html) {
  static const RE2 blank_lines(R"(\n[ \t\r\f\v]*\n(?:[ \t\r\f\v]*\n)+)");
  std::string out(html);
  RE2::GlobalReplace(&out, blank_lines, "\n\n");
  return out;
}

}  // namespace

bool is_safe_link(std::string_view value) {
  const std::string scheme = url_scheme(value);
  return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Inline data images stay as pages give them; other schemes (file:, script schemes) could reach
// past the page in the app's viewer.
bool is_safe_image_source(std::string_view value) {
  const std::string scheme = url_scheme(value);
  return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "data";
}

std::span<const std::string_view> ALLOWED_ATTRIBUTES(std::string_view tag) {
  if (tag == "a") return kLinkAttributes;
  if (tag == "img") return kImageAttributes;
  if (tag == "td") return kCellAttributes;
  if (tag == "th") return kHeaderCellAttributes;
  if (tag == "code" || tag == "pre" || tag == "div" || tag == "span" || tag == "figure") return kClassAttribute;
  return {};
}

std::string normalize_extractor_html(std::string_view html) {
  static const RE2 wrapper_start(R"((?is)^\s*<html(?:\s[^>]*)?>\s*<body(?:\s[^>]*)?>\s*)");
  static const RE2 wrapper_end(R"((?is)\s*</body\s*>\s*</html\s*>\s*$)");
  static const RE2 graphic_open(R"(<graphic(\s[^>]*)?>)");
  static const RE2 graphic_close(R"(</graphic\s*>)");
  std::string out(html);
  RE2::Replace(&out, wrapper_start, "");
  RE2::Replace(&out, wrapper_end, "");
  RE2::GlobalReplace(&out, graphic_open, "<img\\1>");
  RE2::GlobalReplace(&out, graphic_close, "");
  using Mapping = std::pair<std::string_view, std::string_view>;
  for (const auto& [from, to] :
       {Mapping{"<row>", "<tr>"}, {"</row>", "</tr>"}, {"<cell>", "<td>"}, {"</cell>", "</td>"}}) {
    for (std::size_t pos = out.find(from); pos != std::string::npos; pos = out.find(from, pos + to.size())) {
      out.replace(pos, from.size(), to);
    }
  }
  return out;
}

namespace {

std::string sanitized(const HtmlDocument& document, std::string_view base_url, SanitizeProfile profile) {
  const std::string base = without_credentials(base_url);
  CleanTree tree(document, base, profile);
  if (profile == SanitizeProfile::article) {
    tree.remove_empty_elements();
    tree.unwrap_one_cell_tables();
  }
  // A note keeps its text as the editor wrote it, white space included.
  if (profile == SanitizeProfile::note) return tree.serialize();
  return utils::trim(squeeze_blank_lines(tree.serialize()));
}

}  // namespace

std::string sanitize_html(std::string_view html, std::string_view base_url, SanitizeProfile profile) {
  if (html.empty()) return "";
  if (keeps_every_word(profile)) return sanitized(HtmlDocument(html, kImportLimits), base_url, profile);
  return sanitized(HtmlDocument(normalize_extractor_html(html)), base_url, profile);
}

std::string sanitize_html(std::string_view html, ParseArena& arena) {
  if (html.empty()) return "";
  return sanitized(HtmlDocument(normalize_extractor_html(html), arena), {}, SanitizeProfile::article);
}

std::string strip_leading_title(std::string_view html, std::string_view title) {
  if (html.empty() || title.empty()) return std::string(html);
  static const RE2 leading_h1(R"((?is)^(\s*)<h1(?:\s[^>]*)?>(.*?)</h1\s*>\s*)");
  static const RE2 tag(R"(<[^>]*>)");
  re2::StringPiece input = to_piece(html);
  std::string leading_space, inner;
  if (!RE2::Consume(&input, leading_h1, &leading_space, &inner)) return std::string(html);
  RE2::GlobalReplace(&inner, tag, "");
  const std::string heading = utils::trim(utils::lower_text(inner));
  const std::string wanted = utils::trim(utils::lower_text(title));
  const bool repeats = heading.find(wanted) != std::string::npos || wanted.find(heading) != std::string::npos;
  if (!repeats) return std::string(html);
  return leading_space + std::string(input.data(), input.size());
}

}  // namespace zoral::extractor
