// Percent-decoding, query strings and the parts of absolute URLs, for request targets and
// outbound URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zoral::http {

// Decodes %XX escapes; with plus_as_space, '+' becomes ' ' (form and query encoding).
// Returns nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

std::string percent_encode(std::string_view text);

// "a=1&b=2&a=3" -> {{"a","1"},{"b","2"},{"a","3"}}; a key without "=" has an empty value.
// Pairs with a malformed escape are dropped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The query string with the values of the named keys replaced by "[REDACTED]", for logs.
std::string redact_query(std::string_view query, const std::vector<std::string>& secret_keys);

// The scheme and host of an absolute URL, both lower case; user info, port, path and query are
// left out. The host is empty when the URL has none (file:///...).
struct UrlParts {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets
};

// Nothing when `url` is not an absolute URL of any scheme.
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace zoral::http
