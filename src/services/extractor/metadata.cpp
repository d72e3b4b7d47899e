// Metadata sources in order of trust: meta tags, then JSON-LD, then the page's own elements.
// Touches nothing outside memory.
#include "services/extractor/metadata.hpp"

namespace zoral::extractor {

PageMetadata read_metadata(const HtmlDocument&, std::string_view) { return {}; }
std::string normalize_date(std::string_view) { return {}; }

}  // namespace zoral::extractor
