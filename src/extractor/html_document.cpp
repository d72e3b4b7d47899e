// Markup capping and pre-cleaning, and the gumbo parse with an arena allocator.
// Touches nothing outside memory.
#include "extractor/html_document.hpp"

#include <algorithm>
#include <array>
#include <cstring>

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

// Elements that never hold children, and elements that the next sibling of their kind closes
// implicitly: neither deepens the tree however many of them a page has.
constexpr std::array<std::string_view, 32> kFlatElements = {
    "area",   "base",     "br",  "col",    "embed",    "hr",      "img",   "input", "link", "meta", "param",
    "source", "track",    "wbr", "keygen", "basefont", "bgsound", "frame", "p",     "li",   "dt",   "dd",
    "option", "optgroup", "tr",  "td",     "th",       "thead",   "tbody", "tfoot", "rt",   "rp"};

bool is_flat_element(std::string_view name) {
  return std::find(kFlatElements.begin(), kFlatElements.end(), name) != kFlatElements.end();
}

std::string tag_name_at(std::string_view text, std::size_t pos) {
  std::string name;
  while (pos < text.size() && is_name_char(text[pos]) && name.size() < 16) name += lower(text[pos++]);
  return name;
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
    const std::string name = tag_name_at(html_, lt + (closing ? 2 : 1));
    if (!name.empty() && !closing) {
      if (result_.elements == limits_.max_elements) {
        result_.truncated = true;
        return html_.size();
      }
      ++result_.elements;
    }
    if (!name.empty() && !is_flat_element(name)) {
      if (closing) {
        depth_ = std::max(0, depth_ - 1);
      } else if (++depth_ > limits_.max_depth) {
        result_.truncated = true;
        return html_.size();
      }
    }
    result_.markup.push_back('<');
    return lt + 1;
  }

  std::size_t skip_element(std::size_t lt, std::string_view name) {
    const std::size_t open_end = tag_end(html_, lt);
    const std::string closer = "</" + std::string(name);
    std::size_t close = find_case_insensitive(html_, closer, open_end);
    while (close != std::string_view::npos && !starts_with_word(html_, close + 2, name)) {
      close = find_case_insensitive(html_, closer, close + 1);
    }
    const std::size_t content_end = close == std::string_view::npos ? html_.size() : close;
    if (name == "script" && is_json_ld_tag(html_.substr(lt, open_end - lt))) {
      result_.json_ld.emplace_back(html_.substr(open_end, content_end - std::min(open_end, content_end)));
    }
    return close == std::string_view::npos ? html_.size() : tag_end(html_, close);
  }

  std::string_view html_;
  const MarkupLimits& limits_;
  PreparedMarkup result_;
  int depth_ = 0;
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

// Bump allocation: the parser makes many small allocations that all die together with the
// document, so freeing one by one is wasted work.
class HtmlDocument::Arena {
 public:
  void* allocate(std::size_t size) {
    size = (size + 15) & ~static_cast<std::size_t>(15);
    if (size > left_) {
      const std::size_t block = std::max(size, kBlockSize);
      blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(block));
      next_ = blocks_.back().get();
      left_ = block;
    }
    void* result = next_;
    next_ += size;
    left_ -= size;
    return result;
  }

  static void* allocate_for(void* arena, std::size_t size) { return static_cast<Arena*>(arena)->allocate(size); }
  static void release(void*, void*) {}

 private:
  static constexpr std::size_t kBlockSize = 1 << 20;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  unsigned char* next_ = nullptr;
  std::size_t left_ = 0;
};

HtmlDocument::HtmlDocument(std::string_view html, const MarkupLimits& limits)
    : arena_(std::make_unique<Arena>()), options_(kGumboDefaultOptions), prepared_(prepare_markup(html, limits)) {
  options_.allocator = &Arena::allocate_for;
  options_.deallocator = &Arena::release;
  options_.userdata = arena_.get();
  options_.max_errors = 0;  // parse errors are of no use to us; recording them costs time
  output_ = gumbo_parse_with_options(&options_, prepared_.markup.data(), prepared_.markup.size());
}

// The arena frees the whole tree at once, so the parser's own tree walk for freeing is skipped.
HtmlDocument::~HtmlDocument() = default;

const GumboNode* HtmlDocument::head() const { return child_element(output_->root, GUMBO_TAG_HEAD); }
const GumboNode* HtmlDocument::body() const { return child_element(output_->root, GUMBO_TAG_BODY); }

}  // namespace zoral::extractor
