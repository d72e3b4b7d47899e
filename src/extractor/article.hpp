// The stored forms of an extracted page (ExtractedArticle for reads, ExtractedMetadata, plain
// text for finds) built from page HTML, and their grading. No I/O: the fetch layer hands in the
// decoded page and reports failures; these functions never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zoral::extractor {

// Trimmed content longer than this counts as full content.
inline constexpr std::size_t kFullContentThreshold = 100;

struct ExtractedArticle {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> content;  // sanitised article HTML
  std::optional<std::string> excerpt;
  std::optional<std::string> published_date;  // YYYY-MM-DD
  std::optional<int> estimated_read_time;     // minutes
  std::optional<std::string> source_domain;
  std::optional<std::string> thumbnail_url;
  std::string extraction_status = "full";  // "full", "metadata_only" or "failed"
  std::optional<std::string> og_title;
  std::optional<std::string> og_description;
  std::optional<std::string> og_image;
};

struct ExtractedMetadata {
  std::optional<std::string> og_title;
  std::optional<std::string> og_description;
  std::optional<std::string> og_image;
  std::optional<std::string> source_domain;
};

// "full" for content whose trimmed length exceeds the threshold, else "metadata_only" when any
// page field is present, else "failed".
std::string grade_article(const ExtractedArticle& article);

// The read road: metadata, sanitised main content with the leading title heading removed,
// excerpt, reading time, domain and grade. `allow_fallback` allows the secondary algorithm.
ExtractedArticle article_from_html(std::string_view html, std::string_view url, bool allow_fallback);

// The three page fields and the domain.
ExtractedMetadata metadata_from_html(std::string_view html, std::string_view url);

// The finds road: the main content as plain text (tables kept; images and links left out;
// secondary algorithm allowed), or nothing when there is none.
std::optional<std::string> raw_text_from_html(std::string_view html, std::string_view url);

}  // namespace zoral::extractor
