// Page downloads over http::send and the three extraction roads built on them.
// Touches the network (one or two GETs per call) and telemetry; keeps no state.
#include "extractor/article_extractor.hpp"

#include <exception>

#include "config/config.hpp"
#include "extractor/charset.hpp"
#include "extractor/url.hpp"
#include "http/client.hpp"
#include "log/log.hpp"
#include "telemetry/telemetry.hpp"

namespace zoral::extractor {
namespace {

// What our own download says it is; sites that refuse it get the browser-like fallback.
constexpr std::string_view kOwnUserAgent = "Zoral/0.1.9 (article reader)";

auto article_extractor_logger() { return log::get("zoral.extractor"); }

// EXTRACTION_NO_FALLBACK, read and logged once.
bool secondary_algorithms_allowed() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // setting is logged a single time and a later change to it has no effect in the running process.
  static const bool allowed = [] {
    const bool switched_off = config::env().EXTRACTION_NO_FALLBACK;
    article_extractor_logger()->info("Extraction secondary algorithms {}", switched_off ? "off (EXTRACTION_NO_FALLBACK)" : "on");
    return !switched_off;
  }();
  return allowed;
}

http::ClientRequest page_request(std::string_view url, std::string_view user_agent, const FetchSettings& settings) {
  http::ClientRequest request;
  request.url = std::string(url);
  request.user_agent = std::string(user_agent);
  request.timeout = settings.timeout;
  // The same limit bounds connecting and the request's overall timeout, so a slow connection
  // cannot wait longer than the download itself may take.
  request.connect_timeout = settings.timeout;
  request.max_response_bytes = settings.max_page_bytes;
  request.follow_redirects = true;
  // Both downloads build their request here, so the caller's address filter reaches the fallback
  // as well as the first attempt.
  request.address_allowed = settings.address_allowed;
  return request;
}

std::string decoded_body(const http::ClientResponse& response) {
  // A response without a Content-Type header passes an empty string on, leaving decode_html only
  // the body to go by.
  return decode_html(response.body, response.header("Content-Type").value_or(""));
}

// Maps the transport failure to the label telemetry groups by. Kinds without a label of their own
// share "fetch_error" with the failures that are not transport errors.
std::string_view transport_error_type(http::TransportError::Kind kind) {
  switch (kind) {
    case http::TransportError::Kind::kTimeout:
      return "timeout";
    case http::TransportError::Kind::kConnect:
      return "connection_error";
    default:
      return "fetch_error";
  }
}

// The first road: our own download. Failures only log; the fallback follows.
std::optional<std::string> own_download(std::string_view url, const std::string& shown_url,
                                        const FetchSettings& settings) {
  try {
    const auto response = http::send(page_request(url, kOwnUserAgent, settings));
    // An empty body counts as a failure even with status 200, so the fallback gets its turn.
    // Decoding happens inside the try, so an exception from it also leads to the fallback instead
    // of reaching the caller.
    if (response.status == 200 && !response.body.empty()) return decoded_body(response);
    article_extractor_logger()->warn("Download of {} gave no page (status {})", shown_url, response.status);
  } catch (const std::exception& error) {
    article_extractor_logger()->error("Download of {} failed: {}", shown_url, error.what());
  }
  return std::nullopt;
}

// The last attempt, so its failures go to telemetry as well as to the log. Status 200 is enough
// here: an empty body is returned as a page, and the extraction that follows grades what it finds.
std::optional<std::string> fallback_download(std::string_view url, const std::string& shown_url,
                                             const FetchSettings& settings) {
  try {
    const auto response = http::send(page_request(url, BROWSER_USER_AGENT, settings));
    if (response.status == 200) return decoded_body(response);
    article_extractor_logger()->warn("Fallback fetch of {} answered status {}", shown_url, response.status);
    // The status becomes part of the label, so a 404 is reported as "http_404" with 404 passed
    // alongside.
    telemetry::report_extraction_error("http_" + std::to_string(response.status), shown_url, response.status);
  } catch (const http::TransportError& error) {
    article_extractor_logger()->warn("Fallback fetch of {} failed: {}", shown_url, error.what());
    // This handler stands before the general one because only TransportError carries a kind; in
    // the reverse order every timeout would be reported as "fetch_error".
    telemetry::report_extraction_error(transport_error_type(error.kind()), shown_url);
  } catch (const std::exception& error) {
    article_extractor_logger()->warn("Fallback fetch of {} failed: {}", shown_url, error.what());
    telemetry::report_extraction_error("fetch_error", shown_url);
  }
  return std::nullopt;
}

// Reports a page that was fetched but gave less than full content. A grade of "metadata_only"
// keeps its name as the error type, while "failed" becomes "no_content"; the grade itself travels
// along as final_status.
void report_grade(const ExtractedArticle& article, const std::string& shown_url) {
  if (article.extraction_status == "full") return;
  const std::string_view error_type = article.extraction_status == "metadata_only" ? "metadata_only" : "no_content";
  telemetry::report_extraction_error(error_type, shown_url, std::nullopt,
                                     {{"final_status", article.extraction_status}});
}

// The road after an error inside extraction: the page fields alone, from a fresh fetch.
ExtractedArticle metadata_only_article(std::string_view url, const std::string& shown_url,
                                       const FetchSettings& settings) {
  // This downloads the page again, so an article that fails in extraction can cost up to four
  // requests in all. The call catches standard exceptions itself and answers with empty fields,
  // which lets this function serve as the last resort inside a catch block.
  const ExtractedMetadata metadata = extract_metadata_only(url, settings);
  ExtractedArticle article;
  article.title = metadata.og_title;
  article.og_title = metadata.og_title;
  article.excerpt = metadata.og_description;
  article.og_description = metadata.og_description;
  article.thumbnail_url = metadata.og_image;
  article.og_image = metadata.og_image;
  article.source_domain = metadata.source_domain;
  // The domain is left out of the test because it comes from the URL, not the page, and would make
  // every failure look like a partial success.
  const bool any_page_field = metadata.og_title || metadata.og_description || metadata.og_image;
  article.extraction_status = any_page_field ? "metadata_only" : "failed";
  // Reported whatever the final status, since the extraction error is the event here; final_status
  // tells whether the page fields could still be saved.
  telemetry::report_extraction_error("parse_exception", shown_url, std::nullopt,
                                     {{"final_status", article.extraction_status}});
  return article;
}

}  // namespace

std::string url_without_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const auto authority = url.substr(authority_start, authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(authority_start + at + 1));
}

std::optional<std::string> fetch_with_fallback(std::string_view url, const FetchSettings& settings) {
  // The stripped form is for logs and telemetry only; the downloads receive the full URL,
  // credentials included.
  const std::string shown_url = url_without_credentials(url);
  // Each download has its own time limit, so a call may block for about twice settings.timeout, 30
  // seconds by default.
  if (auto page = own_download(url, shown_url, settings)) return page;
  return fallback_download(url, shown_url, settings);
}

ExtractedArticle extract_article(std::string_view url, const FetchSettings& settings) {
  const std::string shown_url = url_without_credentials(url);
  const auto page = fetch_with_fallback(url, settings);
  // Nothing is reported here because fallback_download has already done so. The status must be set
  // by hand, as a new ExtractedArticle starts out as "full".
  if (!page) {
    ExtractedArticle failed;
    failed.source_domain = extract_domain(url);
    failed.extraction_status = "failed";
    return failed;
  }
  try {
    ExtractedArticle article = article_from_html(*page, url, secondary_algorithms_allowed());
    report_grade(article, shown_url);
    return article;
  } catch (const std::exception& error) {
    // Reached for errors in extraction or grading, not for a failed download, which has returned
    // above.
    article_extractor_logger()->error("Article extraction of {} failed: {}", shown_url, error.what());
    return metadata_only_article(url, shown_url, settings);
  }
}

ExtractedMetadata extract_metadata_only(std::string_view url, const FetchSettings& settings) {
  try {
    if (const auto page = fetch_with_fallback(url, settings)) return metadata_from_html(*page, url);
  } catch (const std::exception& error) {
    article_extractor_logger()->error("Metadata extraction of {} failed: {}", url_without_credentials(url), error.what());
  }
  // Both a failed download and a caught exception end here, so the caller still gets the domain,
  // which needs only the URL.
  ExtractedMetadata empty;
  empty.source_domain = extract_domain(url);
  return empty;
}

std::optional<std::string> extract_raw_text(std::string_view url, const FetchSettings& settings) {
  try {
    // A page without main text gives nothing, just as a failed download does; the caller cannot
    // tell the two apart.
    if (const auto page = fetch_with_fallback(url, settings)) return raw_text_from_html(*page, url);
  } catch (const std::exception& error) {
    article_extractor_logger()->error("Text extraction of {} failed: {}", url_without_credentials(url), error.what());
  }
  return std::nullopt;
}

}  // namespace zoral::extractor
