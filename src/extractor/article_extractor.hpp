// The network road of article extraction: fetches a page (own download, then the browser-like
// fallback), decodes it to UTF-8 and hands it to the pure extractor; reports failures to
// telemetry. Blocking, stateless, safe on any thread; nothing here throws to its caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/article.hpp"
#include "http/client.hpp"

namespace zoral::extractor {

inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// How pages are downloaded; tests shorten the time-out.
struct FetchSettings {
  std::chrono::milliseconds timeout{15000};       // connecting and the whole transfer, per download
  std::size_t max_page_bytes = 10 * 1024 * 1024;  // a larger page is refused
  // Where URLs come from outside, http::is_public_address keeps the fetch off this machine.
  http::AddressFilter address_allowed;  // empty: every address
};

// The page as UTF-8 text, or nothing when neither download gave status 200. Only a failure of
// the fallback download is reported to telemetry.
std::optional<std::string> fetch_with_fallback(std::string_view url, const FetchSettings& settings = {});

// The read road: fetch, extract, grade; a page without full content is reported to telemetry.
ExtractedArticle extract_article(std::string_view url, const FetchSettings& settings = {});

// The page title, description and image (empty when the page cannot be fetched) and the domain.
ExtractedMetadata extract_metadata_only(std::string_view url, const FetchSettings& settings = {});

// The finds road: the main content as plain text, or nothing.
std::optional<std::string> extract_raw_text(std::string_view url, const FetchSettings& settings = {});

// The URL without the user name and password it may carry, for logs and reports.
std::string url_without_credentials(std::string_view url);

}  // namespace zoral::extractor
