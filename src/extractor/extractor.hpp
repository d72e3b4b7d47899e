// The network-free heart of article extraction: from page HTML to main content (as HTML and as
// plain text) and page metadata. Callers that fetch pages hand the decoded HTML to
// extract_from_html; nothing here does I/O or keeps state.
#pragma once

#include <string>
#include <string_view>

#include "extractor/metadata.hpp"

namespace zoral::extractor {

struct ExtractionOptions {
  bool allow_fallback = true;  // allow the secondary algorithm
  bool images = true;          // keep images in the HTML
  bool links = true;           // keep links in the HTML (else only their text)
  bool tables = true;          // keep tables (else leave them out)
};

struct PageExtraction {
  PageMetadata metadata;
  std::string content_html;  // "" when no main content was found
  std::string content_text;  // the same as plain text, one line per block
};

// `html` is UTF-8 (see decode_html); `url`, when set, resolves relative links and images.
// Never throws for any input.
PageExtraction extract_from_html(std::string_view html, std::string_view url, const ExtractionOptions& options);

// Only the metadata, without the cost of finding the main content.
PageMetadata extract_metadata(std::string_view html, std::string_view url);

}  // namespace zoral::extractor
