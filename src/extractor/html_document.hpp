// A parsed page: the markup is capped and pre-cleaned, then parsed by gumbo into an
// arena that dies with the document. Pure in-memory work, no state shared between documents.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zoral::extractor {

// Larger pages are cut at this size: nothing worth reading needs more, and it bounds the time
// one page can hold a worker.
inline constexpr std::size_t kMaxHtmlBytes = 10 * 1024 * 1024;
// Deeper nesting is cut off before parsing: the parser's scope checks walk the stack of open
// elements, so its time grows with depth times tags. Real pages stay far below this.
inline constexpr int kMaxNestingDepth = 512;
// What remains for the parser after scripts, styles and comments are gone is capped again: the
// parser reads plain text at a few tens of MB/s, and no article needs more than this.
inline constexpr std::size_t kMaxMarkupBytes = 4 * 1024 * 1024;
// Markup beyond this many start tags is cut off too: the parser needs a few microseconds per
// element, and the longest real articles hold a few tens of thousands.
inline constexpr std::size_t kMaxElements = 50000;

// The caps above, as one record: pages use them as they are; a caller that must keep every byte
// of a text it owns (a note) lifts the size and element caps and keeps the depth cap.
struct MarkupLimits {
  std::size_t max_html_bytes = kMaxHtmlBytes;
  std::size_t max_markup_bytes = kMaxMarkupBytes;
  std::size_t max_elements = kMaxElements;
  int max_depth = kMaxNestingDepth;
};

struct PreparedMarkup {
  std::string markup;                // what the parser is given
  std::vector<std::string> json_ld;  // bodies of the application/ld+json scripts, in page order
  bool truncated = false;            // cut for size, nesting depth or element count
  std::size_t elements = 0;          // start tags kept
};

// Caps the size (at a UTF-8 boundary), the nesting depth and the number of elements of `html`,
// and removes comments and
// the script, style and svg elements with their content (keeping the JSON-LD bodies aside):
// none of them is ever content, and they are most of a modern page's bytes.
PreparedMarkup prepare_markup(std::string_view html, const MarkupLimits& limits = {});

class HtmlDocument {
 public:
  // `html` must be UTF-8.
  explicit HtmlDocument(std::string_view html, const MarkupLimits& limits = {});
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  const GumboNode* root() const { return output_->root; }
  // The head and body elements; the parser always creates both.
  const GumboNode* head() const;
  const GumboNode* body() const;
  const std::vector<std::string>& json_ld() const { return prepared_.json_ld; }
  bool truncated() const { return prepared_.truncated; }
  // How many nodes the tree holds at most, about: elements and the text between them.
  std::size_t node_estimate() const { return 2 * prepared_.elements + 16; }

 private:
  class Arena;
  std::unique_ptr<Arena> arena_;
  GumboOptions options_;
  PreparedMarkup prepared_;  // the parse tree points into this markup
  GumboOutput* output_;
};

}  // namespace zoral::extractor
