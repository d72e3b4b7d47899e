// URL pieces the extractor needs: parsing into RFC 3986 components, relative-reference
// resolution, the domain of a page and the class of its host. Pure string functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zoral::extractor {

struct UrlParts {
  std::string scheme;  // as written, "" when absent
  bool has_authority = false;
  std::string authority;  // as written: user info, host and port
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// Splits a URL into its components; nothing when the authority is malformed (an unclosed
// IPv6 bracket).
std::optional<UrlParts> parse_url(std::string_view url);

// The scheme of an address as a browser reads it (ASCII white space and controls ignored),
// lower-case; "" for a relative address. Character references must be decoded already.
std::string url_scheme(std::string_view value);

// `reference` resolved against `base` (RFC 3986, section 5.2); `reference` itself when the
// base cannot be parsed or has no scheme.
std::string resolve_url(std::string_view base, std::string_view reference);

// `url` without the user info of its network location: a page address may carry a password,
// which must not spread into the addresses resolved against it.
std::string without_credentials(std::string_view url);

// The network location as written, without user info (never kept: it may hold a password) and
// without one leading "www."; "" when the URL has none, nothing when it cannot be parsed.
std::optional<std::string> extract_domain(std::string_view url);

// "video", "podcast", "music" or "article", from the URL's host name.
std::string get_url_content_type(std::string_view url);
bool is_non_article_url(std::string_view url);

}  // namespace zoral::extractor
