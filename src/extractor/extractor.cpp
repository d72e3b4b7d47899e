// Glue of parsing, main-content search, rendering and metadata.
// Touches nothing outside memory.
#include "extractor/extractor.hpp"

#include "extractor/content_output.hpp"
#include "extractor/html_document.hpp"
#include "extractor/main_content.hpp"
#include "extractor/url.hpp"

namespace zoral::extractor {

// Metadata is read first because its title lets the content search drop a heading that repeats it.
// The document must outlive the content tree, whose nodes point into the parse tree. With no
// roots, the metadata is still returned and both content strings stay empty.
PageExtraction extract_from_html(std::string_view html, std::string_view page_url, const ExtractionOptions& options) {
  const std::string url = without_credentials(page_url);
  const HtmlDocument document(html);
  PageExtraction result;
  result.metadata = read_metadata(document, url);
  const MainContent content = find_main_content(document, result.metadata.title, options.allow_fallback);
  if (content.roots.empty()) return result;
  const RenderOptions render{options.images, options.links, options.tables, url};
  result.content_html = render_html(content.tree, content.roots, render);
  result.content_text = render_text(content.tree, content.roots, render);
  return result;
}

// Parses the page under the same default caps as a full extraction; the temporary document lives
// until read_metadata returns.
PageMetadata extract_metadata(std::string_view html, std::string_view page_url) {
  return read_metadata(HtmlDocument(html), without_credentials(page_url));
}

}  // namespace zoral::extractor
