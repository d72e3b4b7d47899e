// Page metadata: title, description, image, author, site name and publication date, read from
// meta tags, JSON-LD and time elements of a parsed page. Pure in-memory work.
#pragma once

#include <string>
#include <string_view>

#include "extractor/html_document.hpp"

namespace zoral::extractor {

struct PageMetadata {
  std::string title;
  std::string description;
  std::string image;  // absolute when the page URL is known
  std::string author;
  std::string site_name;
  std::string published_date;  // YYYY-MM-DD or ""
};

PageMetadata read_metadata(const HtmlDocument& document, std::string_view url);

// The calendar date at the start of a date text ("2019-11-20T10:00:00Z", "2019/11/20",
// "November 20, 2019", "20 Nov 2019") as YYYY-MM-DD; "" when none is recognised.
std::string normalize_date(std::string_view text);

}  // namespace zoral::extractor
