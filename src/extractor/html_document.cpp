// Markup capping and pre-cleaning, and the gumbo parse with an arena allocator.
// Touches nothing outside memory.
#include "extractor/html_document.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace zoral::extractor {
namespace {

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

// Whether `text` at `pos` starts with the lower-case `word`, letter case ignored.
bool starts_with_word(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return pos + word.size() == text.size() || !is_name_char(text[pos + word.size()]);
}

std::size_t find_case_insensitive(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t pos = text.find('<', from); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
    if (pos + needle.size() > text.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t i = 1; i < needle.size() && same; ++i) same = lower(text[pos + i]) == needle[i];
    if (same) return pos;
  }
  return std::string_view::npos;
}

// End of the tag that opens at `pos` (one past its '>'), or the end of the text.
std::size_t tag_end(std::string_view text, std::size_t pos) {
  const std::size_t close = text.find('>', pos);
  return close == std::string_view::npos ? text.size() : close + 1;
}

constexpr std::array<std::string_view, 3> kDroppedElements = {"script", "style", "svg"};
// Elements whose content the parser reads as text up to their end tag, whatever tags it holds.
constexpr std::array<std::string_view, 7> kRawTextElements = {"title",   "textarea", "xmp",      "iframe",
                                                               "noembed", "noframes", "plaintext"};

// Elements that never hold children, and elements that the next sibling of their kind closes
// implicitly: neither deepens the tree however many of them a page has.
constexpr std::array<std::string_view, 32> kFlatElements = {
    "area",   "base",     "br",  "col",    "embed",    "hr",      "img",   "input", "link", "meta", "param",
    "source", "track",    "wbr", "keygen", "basefont", "bgsound", "frame", "p",     "li",   "dt",   "dd",
    "option", "optgroup", "tr",  "td",     "th",       "thead",   "tbody", "tfoot", "rt",   "rp"};

bool is_flat_element(std::string_view name) {
  return std::find(kFlatElements.begin(), kFlatElements.end(), name) != kFlatElements.end();
}

// Names longer than this open elements that no end tag closes.
constexpr std::size_t kMaxTagName = 64;
constexpr std::string_view kUnclosableName = "\x01";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lower-cased name of the tag whose name starts at `pos`, read as the parser reads it: from a
// letter up to white space, "/" or ">". Empty when no letter starts it (the parser reads text).
std::string tag_name_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !is_ascii_letter(text[pos])) return {};
  std::string name;
  for (; pos < text.size() && std::string_view(" \t\n\f\r/>").find(text[pos]) == std::string_view::npos; ++pos) {
    if (name.size() == kMaxTagName) return std::string(kUnclosableName);
    name += lower(text[pos]);
  }
  return name;
}

// Elements whose end tag the parser ignores when one of these lies open inside the element:
// the special elements of the HTML parsing rules that can hold children.
constexpr std::array<std::string_view, 58> kSpecialElements = {
    "address", "applet",   "article",  "aside",    "blockquote", "body",   "button",   "caption", "center",
    "colgroup", "details", "dir",      "div",      "dl",         "fieldset", "figcaption", "figure", "footer",
    "form",    "frameset", "h1",       "h2",       "h3",         "h4",     "h5",       "h6",      "head",
    "header",  "hgroup",   "html",     "iframe",   "listing",    "main",   "marquee",  "menu",    "nav",
    "noembed", "noframes", "noscript", "object",   "ol",         "plaintext", "pre",   "script",  "section",
    "select",  "style",    "summary",  "table",    "template",   "textarea", "title",  "ul",      "xmp",
    "math",    "svg",      "search",   "frame"};
// Elements at which the parser stops looking for the element that an end tag closes.
constexpr std::array<std::string_view, 9> kScopeBoundaries = {"applet", "caption", "html",   "table", "marquee",
                                                               "object",  "template", "math", "svg"};

template <std::size_t N>
bool is_listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_json_ld_tag(std::string_view tag) {
  std::string lowered(tag);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  return lowered.find("application/ld+json") != std::string::npos;
}

// The single pass of prepare_markup: copies the markup while it drops comments and the dropped
// elements and tracks how deep the open elements nest.
class MarkupScanner {
 public:
  MarkupScanner(std::string_view html, const MarkupLimits& limits) : html_(html), limits_(limits) {
    result_.markup.reserve(html.size());
  }

  PreparedMarkup run() {
    std::size_t pos = 0;
    while (pos < html_.size() && result_.markup.size() <= limits_.max_markup_bytes) {
      const std::size_t lt = html_.find('<', pos);
      if (lt == std::string_view::npos) {
        result_.markup.append(html_.substr(pos));
        break;
      }
      result_.markup.append(html_.substr(pos, lt - pos));
      pos = step_at_tag(lt);
    }
    if (result_.markup.size() > limits_.max_markup_bytes) {
      result_.markup.resize(utf8_prefix_length(result_.markup, limits_.max_markup_bytes));
      result_.truncated = true;
    }
    return std::move(result_);
  }

 private:
  // Handles the markup that starts with '<' at `lt`; returns where to go on.
  std::size_t step_at_tag(std::size_t lt) {
    if (html_.compare(lt, 4, "<!--") == 0) {
      const std::size_t end = html_.find("-->", lt + 4);
      return end == std::string_view::npos ? html_.size() : end + 3;
    }
    for (std::string_view name : kDroppedElements) {
      if (starts_with_word(html_, lt + 1, name)) return skip_element(lt, name);
    }
    const bool closing = lt + 1 < html_.size() && html_[lt + 1] == '/';
    std::string name = tag_name_at(html_, lt + (closing ? 2 : 1));
    if (!name.empty() && !closing) {
      if (result_.elements == limits_.max_elements) {
        result_.truncated = true;
        return html_.size();
      }
      ++result_.elements;
      if (is_listed(kRawTextElements, name)) return copy_raw_text(lt, name);
    }
    if (!name.empty() && !is_flat_element(name))
      return closing ? step_at_closing_tag(lt, name) : step_at_opening_tag(lt, std::move(name));
    result_.markup.push_back('<');
    return lt + 1;
  }

  std::size_t step_at_opening_tag(std::size_t lt, std::string name) {
    if (open_.size() < static_cast<std::size_t>(kMaxNestingDepth)) {
      open_.push_back(std::move(name));
      result_.markup.push_back('<');
      return lt + 1;
    }
    result_.too_deep = true;
    if (!limits_.flatten_beyond_depth) {
      result_.truncated = true;
      return html_.size();
    }
    ++dropped_depth_;
    return tag_end(html_, lt);
  }

  // A closing tag pairs with the innermost open element: a dropped one first.
  std::size_t step_at_closing_tag(std::size_t lt, std::string_view name) {
    if (dropped_depth_ > 0) {
      --dropped_depth_;
      return tag_end(html_, lt);
    }
    close_element(name);
    result_.markup.push_back('<');
    return lt + 1;
  }

  // An end tag closes only what the parser would close: the innermost open element of its name,
  // unless an element that the parser's rules stop at lies open inside it. A stray or misnested
  // end tag closes nothing, so the count may run deeper than the parser's tree, never shallower.
  void close_element(std::string_view name) {
    if (name == kUnclosableName) return;
    const bool special = is_listed(kSpecialElements, name);
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i] == name) {
        open_.resize(i);
        return;
      }
      if (special ? is_listed(kScopeBoundaries, open_[i]) : is_listed(kSpecialElements, open_[i])) return;
    }
  }

  // Where the end tag of the element `name` opened at `lt` starts, or npos.
  std::size_t closing_tag_of(std::size_t lt, std::string_view name) const {
    const std::string closer = "</" + std::string(name);
    std::size_t close = find_case_insensitive(html_, closer, tag_end(html_, lt));
    while (close != std::string_view::npos && !starts_with_word(html_, close + 2, name)) {
      close = find_case_insensitive(html_, closer, close + 1);
    }
    return close;
  }

  // Copies the element as it stands: the tags in its content are text and nest nothing.
  std::size_t copy_raw_text(std::size_t lt, std::string_view name) {
    const std::size_t close = name == "plaintext" ? std::string_view::npos : closing_tag_of(lt, name);
    const std::size_t end = close == std::string_view::npos ? html_.size() : tag_end(html_, close);
    result_.markup.append(html_.substr(lt, end - lt));
    return end;
  }

  std::size_t skip_element(std::size_t lt, std::string_view name) {
    const std::size_t open_end = tag_end(html_, lt);
    const std::size_t close = closing_tag_of(lt, name);
    const std::size_t content_end = close == std::string_view::npos ? html_.size() : close;
    if (name == "script" && is_json_ld_tag(html_.substr(lt, open_end - lt))) {
      result_.json_ld.emplace_back(html_.substr(open_end, content_end - std::min(open_end, content_end)));
    }
    return close == std::string_view::npos ? html_.size() : tag_end(html_, close);
  }

  std::string_view html_;
  const MarkupLimits& limits_;
  PreparedMarkup result_;
  std::vector<std::string> open_;  // the names of the open elements, outermost first
  int dropped_depth_ = 0;  // tags left out beyond the nesting cap that are still open
};

std::string_view cap_size(std::string_view html, std::size_t max_bytes, bool& truncated) {
  if (html.size() <= max_bytes) return html;
  truncated = true;
  return html.substr(0, utf8_prefix_length(html, max_bytes));
}

const GumboNode* child_element(const GumboNode* parent, GumboTag tag) {
  const GumboVector& children = parent->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == tag) return child;
  }
  return nullptr;
}

}  // namespace

PreparedMarkup prepare_markup(std::string_view html, const MarkupLimits& limits) {
  bool size_capped = false;
  PreparedMarkup prepared = MarkupScanner(cap_size(html, limits.max_html_bytes, size_capped), limits).run();
  prepared.truncated = prepared.truncated || size_capped;
  return prepared;
}

bool nests_too_deeply(std::string_view html) {
  constexpr auto kUnlimited = std::numeric_limits<std::size_t>::max();
  return prepare_markup(html, {kUnlimited, kUnlimited, kUnlimited, false}).too_deep;
}

// Bump allocation: the parser makes many small allocations that all die together with the
// document, so freeing one by one is wasted work.
void* ParseArena::allocate(std::size_t size) {
  size = (size + 15) & ~static_cast<std::size_t>(15);
  if (size > left_) {
    const std::size_t block = std::max(size, block_size_);
    blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(block));
    if (blocks_.size() == 1) first_block_size_ = block;
    next_ = blocks_.back().get();
    left_ = block;
  }
  void* result = next_;
  next_ += size;
  left_ -= size;
  return result;
}

void ParseArena::reset() {
  if (blocks_.empty()) return;
  blocks_.resize(1);
  next_ = blocks_.front().get();
  left_ = first_block_size_;
}

namespace {

void* allocate_in(void* arena, std::size_t size) { return static_cast<ParseArena*>(arena)->allocate(size); }
void release_nothing(void*, void*) {}

}  // namespace

HtmlDocument::HtmlDocument(std::string_view html, const MarkupLimits& limits)
    : own_arena_(std::make_unique<ParseArena>()), prepared_(prepare_markup(html, limits)) {
  parse(*own_arena_);
}

HtmlDocument::HtmlDocument(std::string_view html, ParseArena& arena, const MarkupLimits& limits)
    : prepared_(prepare_markup(html, limits)) {
  arena.reset();
  parse(arena);
}

void HtmlDocument::parse(ParseArena& arena) {
  options_ = kGumboDefaultOptions;
  options_.allocator = &allocate_in;
  options_.deallocator = &release_nothing;
  options_.userdata = &arena;
  options_.max_errors = 0;  // parse errors are of no use to us; recording them costs time
  output_ = gumbo_parse_with_options(&options_, prepared_.markup.data(), prepared_.markup.size());
}

// The arena frees the whole tree at once, so the parser's own tree walk for freeing is skipped.
HtmlDocument::~HtmlDocument() = default;

const GumboNode* HtmlDocument::head() const { return child_element(output_->root, GUMBO_TAG_HEAD); }
const GumboNode* HtmlDocument::body() const { return child_element(output_->root, GUMBO_TAG_BODY); }

}  // namespace zoral::extractor
