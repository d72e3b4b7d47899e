// A parsed page: the markup is capped and pre-cleaned, then parsed by gumbo into an
// arena that dies with the document or that the caller lends for many parses in a row.
// Pure in-memory work.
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

// What prepare_markup lets through; the defaults are those of pages read for their article.
struct MarkupLimits {
  std::size_t max_html_bytes = kMaxHtmlBytes;
  std::size_t max_markup_bytes = kMaxMarkupBytes;
  std::size_t max_elements = kMaxElements;
  // Past the nesting cap the rest of a page is cut off. When set, only the tags that would nest
  // deeper are dropped and their text stays: stored notes keep every word.
  bool flatten_beyond_depth = false;
};

struct PreparedMarkup {
  std::string markup;                // what the parser is given
  std::vector<std::string> json_ld;  // bodies of the application/ld+json scripts, in page order
  bool truncated = false;            // cut for size, nesting depth or element count
  bool too_deep = false;             // some element would nest deeper than kMaxNestingDepth
  std::size_t elements = 0;          // start tags kept
};

// Caps the size (at a UTF-8 boundary), the nesting depth and the number of elements of `html`
// as `limits` say, and removes comments and
// the script, style and svg elements with their content (keeping the JSON-LD bodies aside):
// none of them is ever content, and they are most of a modern page's bytes.
// The depth counts what the parser will nest: an end tag closes only an element that the parser
// would close (stray and misnested end tags close nothing), and the content of elements the
// parser reads as text (title, textarea, ...) holds no tags. The count may run deeper than the
// parser's tree, never shallower.
PreparedMarkup prepare_markup(std::string_view html, const MarkupLimits& limits = {});

// Whether some element of `html` would nest deeper than kMaxNestingDepth, by the same count.
bool nests_too_deeply(std::string_view html);

// Memory for parse trees: bump allocation, all freed at once. One arena can serve many
// documents one after another, so a run of small parses (a search's highlights) reuses its
// first block instead of getting a fresh one per parse.
class ParseArena {
 public:
  explicit ParseArena(std::size_t block_size = 1 << 20) : block_size_(block_size) {}
  void* allocate(std::size_t size);
  // Forgets every allocation; the first block stays for the next document.
  void reset();

 private:
  std::size_t block_size_;
  std::size_t first_block_size_ = 0;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  unsigned char* next_ = nullptr;
  std::size_t left_ = 0;
};

class HtmlDocument {
 public:
  // `html` must be UTF-8. The tree lives in an arena of the document's own.
  explicit HtmlDocument(std::string_view html, const MarkupLimits& limits = {});
  // The tree lives in `arena`, which is reset first: no other document may still be using it.
  HtmlDocument(std::string_view html, ParseArena& arena, const MarkupLimits& limits = {});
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
  void parse(ParseArena& arena);

  std::unique_ptr<ParseArena> own_arena_;  // null when the caller lent one
  GumboOptions options_;
  PreparedMarkup prepared_;  // the parse tree points into this markup
  GumboOutput* output_;
};

}  // namespace zoral::extractor
