// Building and grading ExtractedArticle and its siblings from page HTML.
// Touches nothing outside memory.
#include "extractor/article.hpp"

#include "extractor/article_text.hpp"
#include "extractor/extractor.hpp"
#include "extractor/sanitizer.hpp"
#include "extractor/url.hpp"
#include "utils/text.hpp"

namespace zoral::extractor {
namespace {

// Turns an empty string into an absent value, so that the presence tests in grade_article count
// only fields that hold text.
std::optional<std::string> present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string grade_article(const ExtractedArticle& article) {
  // The comparison is strict: 100 code points are not enough, 101 are. Content from
  // article_from_html is HTML, so its tags count towards the length too.
  if (article.content && utils::code_point_length(utils::trim(*article.content)) > kFullContentThreshold) return "full";
  if (article.og_title || article.og_description || article.og_image) return "metadata_only";
  return "failed";
}

ExtractedArticle article_from_html(std::string_view html, std::string_view url, bool allow_fallback) {
  const PageExtraction page = extract_from_html(html, url, ExtractionOptions{allow_fallback, true, true, true});
  ExtractedArticle article;
  article.source_domain = extract_domain(url);
  article.title = present(page.metadata.title);
  // One page title fills both fields, so a title alone lifts a page without enough content to
  // "metadata_only".
  article.og_title = article.title;
  article.og_description = present(page.metadata.description);
  article.og_image = present(page.metadata.image);
  article.thumbnail_url = article.og_image;
  article.author = present(page.metadata.author);
  article.published_date = present(page.metadata.published_date);
  if (!page.content_html.empty()) {
    std::string content = sanitize_html(page.content_html, url);
    // Runs on the sanitised HTML, and only when a title is known to compare with.
    if (article.title) content = strip_leading_title(content, *article.title);
    article.content = std::move(content);
  }
  // Must come after the content and the og_ fields are filled, since the grade is read from them;
  // it replaces the member's default of "full".
  article.extraction_status = grade_article(article);
  // Without main content the page's own description serves as the excerpt, which may itself be
  // absent.
  article.excerpt = article.content ? generate_excerpt(*article.content) : article.og_description;
  if (article.content) article.estimated_read_time = estimate_read_time(*article.content);
  return article;
}

ExtractedMetadata metadata_from_html(std::string_view html, std::string_view url) {
  const PageMetadata metadata = extract_metadata(html, url);
  return ExtractedMetadata{present(metadata.title), present(metadata.description), present(metadata.image),
                           extract_domain(url)};
}

std::optional<std::string> raw_text_from_html(std::string_view html, std::string_view url) {
  // The secondary algorithm is switched on here unconditionally, unlike in article_from_html,
  // where the caller decides.
  PageExtraction page = extract_from_html(html, url, ExtractionOptions{true, false, false, true});
  return present(std::move(page.content_text));
}

}  // namespace zoral::extractor
