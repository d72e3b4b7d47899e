// Building the pruned content tree and summing its statistics bottom-up.
// Touches nothing outside memory.
#include "extractor/content_tree.hpp"

#include <re2/re2.h>

#include <string_view>
#include <utility>

#include "extractor/dom.hpp"
#include "extractor/text_util.hpp"

namespace zoral::extractor {
namespace {

// Elements that are never part of an article's text.
bool is_boilerplate_tag(GumboTag tag) {
  // The tag alone decides, wherever the element stands: a header inside an article goes too, with
  // everything below it.
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_MAP:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
      return true;
    default:
      return false;
  }
}

bool is_hidden(const GumboNode* element) {
  // The hidden attribute counts by its presence, even without a value, while aria-hidden must be
  // exactly "true". Only inline styles are examined below, so elements hidden by a style sheet are
  // kept.
  if (has_attribute(element, "hidden") || attribute(element, "aria-hidden") == "true") return true;
  static const RE2 hidden_style(R"((?i)display\s*:\s*none|visibility\s*:\s*hidden)");
  const std::string_view style = attribute(element, "style");
  return !style.empty() && RE2::PartialMatch(to_piece(style), hidden_style);
}

// Class and id names as one string, "" when the element has neither.
std::string class_and_id(const GumboNode* element) {
  const std::string_view classes = attribute(element, "class");
  const std::string_view id = attribute(element, "id");
  if (classes.empty() && id.empty()) return {};
  std::string names(classes);
  // The space keeps the end of the class and the start of the id from forming a word that neither
  // contains.
  names += ' ';
  names += id;
  return names;
}

bool is_unlikely_candidate(const GumboNode* element) {
  const GumboTag tag = tag_of(element);
  // These tags are exempt whatever their names say: the first three usually hold the content
  // itself, and links sit within running text.
  if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_ARTICLE || tag == GUMBO_TAG_MAIN || tag == GUMBO_TAG_A) return false;
  const std::string names = class_and_id(element);
  if (names.empty()) return false;
  static const RE2 unlikely(
      "(?i)-ad-|^ad-|\\bads?\\b|advert|agegate|banner|breadcrumb|combx|comment|community|consent|cookie|"
      "disqus|extra|footer|gdpr|header|legends|menu|modal|newsletter|outbrain|pager|pagination|popup|"
      "promo|recommend|related|remark|replies|rss|share|sharing|shoutbox|sidebar|skyscraper|social|"
      "sponsor|subscribe|supplemental|taboola|toolbar|widget|signup|paywall|masthead|nav\\b|navbar");
  static const RE2 maybe("(?i)and|article|body|column|content|main|shadow|story|post|entry|text|embed");
  // A content word overrules a boilerplate word: "comment" is dropped, "comment-body" is kept.
  // Most alternatives match as plain substrings, so a new short word in either list can affect
  // many unrelated names.
  return RE2::PartialMatch(to_piece(names), unlikely) && !RE2::PartialMatch(to_piece(names), maybe);
}

// Returns the characters of one text node and adds its commas to the caller's counter. Starting as
// if in white space drops a leading run, while a trailing run counts as one: " a  b " gives 4.
std::uint32_t count_chars(std::string_view text, std::uint32_t& commas) {
  std::uint32_t chars = 0;
  bool in_space = true;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    if (space) {
      if (!in_space) ++chars;
      in_space = true;
      continue;
    }
    in_space = false;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
    // once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;  // count code points
    if (c == ',') ++commas;
  }
  return chars;
}

// Weight of an element's class and id names: +25 for names that mark content, -25 for names
// that mark boilerplate (both can apply).
int class_weight(const GumboNode* element) {
  const std::string names = class_and_id(element);
  if (names.empty()) return 0;
  static const RE2 negative(
      "(?i)-ad-|hidden|\\bhid\\b|banner|combx|comment|com-|contact|foot|footer|footnote|gdpr|masthead|"
      "media|meta|outbrain|promo|related|scroll|share|shoutbox|sidebar|skyscraper|sponsor|shopping|"
      "tags|tool|widget|byline|author|caption|credit|newsletter|subscribe");
  static const RE2 positive("(?i)article|body|content|entry|hentry|h-entry|main|page|post|text|blog|story");
  int weight = 0;
  // Each list counts once however many of its words match: "sidebar widget" gives -25, and
  // "post-footer" matches both lists and gives 0.
  if (RE2::PartialMatch(to_piece(names), negative)) weight -= 25;
  if (RE2::PartialMatch(to_piece(names), positive)) weight += 25;
  return weight;
}

}  // namespace

ContentTree::ContentTree(const HtmlDocument& document, const PruneRules& rules) {
  nodes_.reserve(document.node_estimate());
  // Pre-order walk with an explicit stack; children are pushed in reverse to keep page order.
  std::vector<std::pair<const GumboNode*, int>> stack{{document.body(), -1}};
  while (!stack.empty()) {
    // The pair is copied, not referenced, because the pop destroys the stack entry.
    const auto [source, parent] = stack.back();
    stack.pop_back();
    if (is_element(source)) {
      const GumboTag tag = tag_of(source);
      // The body has parent -1 and is kept whatever its attributes say, so the tree gets a root at
      // index 0.
      const bool keep = parent == -1 || (!is_boilerplate_tag(tag) && !is_hidden(source) &&
                                         !(rules.drop_unlikely_classes && is_unlikely_candidate(source)));
      // Skipping before the children are pushed leaves out the whole subtree, and its text never
      // reaches the statistics.
      if (!keep) continue;
      const int index = add_node(source, parent, rules);
      const GumboVector& children = source->v.element.children;
      for (unsigned i = children.length; i-- > 0;)
        stack.emplace_back(static_cast<const GumboNode*>(children.data[i]), index);
    } else if (is_text(source)) {
      add_node(source, parent, rules);
    }
  }
  // Must wait until the walk is over, since the sums need each node and its parent link in place.
  sum_statistics();
}

// Appends one node and links it to its parent, which must already be in the vector. Returns the
// new index, which the constructor hands to the children as their parent.
int ContentTree::add_node(const GumboNode* source, int parent, const PruneRules& rules) {
  // Taken before the append, so the old size is the index of the new node.
  const int index = size();
  ContentNode& node = nodes_.emplace_back();
  node.source = source;
  node.parent = parent;
  node.is_text = is_text(source);
  if (node.is_text) {
    node.chars = count_chars(source->v.text.text, node.commas);
  } else {
    node.tag = tag_of(source);
    if (rules.weigh_classes) node.class_weight = class_weight(source);
  }
  // The last_child link lets a sibling be appended without walking the chain. Sibling order is
  // thus the order of the calls, which the constructor keeps in page order.
  if (parent >= 0) {
    ContentNode& up = (*this)[parent];
    if (up.last_child >= 0) {
      (*this)[up.last_child].next_sibling = index;
    } else {
      up.first_child = index;
    }
    up.last_child = index;
  }
  return index;
}

// Children come after their parent in the vector, so one backward loop sums every subtree.
void ContentTree::sum_statistics() {
  // When a node is reached, its descendants have already added their numbers, so its own totals
  // are final once its tag is handled. In a paragraph "Hi " followed by a link "you", the link has
  // 3 chars and 3 link_chars, and the paragraph ends with 6 and 3, a link density of 0.5.
  for (int i = size() - 1; i >= 0; --i) {
    ContentNode& node = (*this)[i];
    switch (node.tag) {
      case GUMBO_TAG_A:
        // Assigned, not added: the link's text already includes that of any link nested in it,
        // which would otherwise count twice. Headings and blockquotes below follow the same rule.
        node.link_chars = node.chars;
        break;
      case GUMBO_TAG_P:
        ++node.paragraphs;
        break;
      case GUMBO_TAG_IMG:
        ++node.images;
        break;
      case GUMBO_TAG_LI:
        ++node.list_items;
        break;
      case GUMBO_TAG_TIME:
        ++node.times;
        break;
      case GUMBO_TAG_TH:
        ++node.header_cells;
        break;
      default:
        break;
    }
    if (is_heading_tag(node.tag)) node.headings = node.chars;
    if (node.tag == GUMBO_TAG_BLOCKQUOTE) node.quoted = node.chars;
    if (node.parent < 0) continue;
    ContentNode& up = (*this)[node.parent];
    up.chars += node.chars;
    up.link_chars += node.link_chars;
    up.commas += node.commas;
    up.paragraphs += node.paragraphs;
    up.images += node.images;
    up.list_items += node.list_items;
    up.headings += node.headings;
    up.times += node.times;
    up.quoted += node.quoted;
    up.header_cells += node.header_cells;
    if (!node.is_text && is_block_tag(node.tag)) up.has_block_child = true;
    // Carries the flag upwards from either source: a block directly below the parent, or one
    // deeper inside this child, even when the child itself is inline.
    up.has_block_descendant = up.has_block_descendant || up.has_block_child || node.has_block_descendant;
  }
}

// Share of the subtree's characters that lie inside links, from 0 to 1. A subtree without text
// gives 0, which avoids dividing by zero.
double ContentTree::link_density(int index) const {
  const ContentNode& node = (*this)[index];
  return node.chars == 0 ? 0.0 : static_cast<double>(node.link_chars) / node.chars;
}

bool ContentTree::has_ancestor(int index, GumboTag tag, int levels) const {
  // The node itself is tested before any level is used up: levels 0 tests only the node, levels 2
  // also its parent and grandparent. The walk ends early at the root, whose parent is -1.
  for (int i = index; i >= 0 && levels-- >= 0; i = (*this)[i].parent) {
    if ((*this)[i].tag == tag) return true;
  }
  return false;
}

}  // namespace zoral::extractor
