// Percent-decoding and query strings; URL parts through libcurl's URL parser.
#include "http/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "utils/text.hpp"

namespace zoral::http {
namespace {

// Percent escapes are decoded and encoded here, query strings are walked pair by pair, and
// absolute URLs are reduced to scheme and host. Parsing and redaction share one walker that hands
// out raw, still encoded text, so each caller decides what to decode. A character that is no hex
// digit gives -1, which makes the decoder refuse the whole text rather than return part of it.
// Splitting a URL is left to libcurl, whose handle and strings are released here.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls visit(key_text, value_text) for each raw "key=value" pair of a query string.
template <class Visit>
void for_each_pair(std::string_view query, Visit visit) {
  std::size_t start = 0;
  // The `<=` allows one last pass at the very end, after a trailing '&' or for an empty query; its
  // empty pair is skipped and `start` then passes the size. With "a&", `start` goes 0, 2, 3.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      // Only the first '=' splits, so "a=b=c" gives "a" and "b=c". Without one, `eq` is npos and
      // the key is the whole pair; the third argument then tells "a" from "a=", whose values are
      // both empty.
      visit(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
            eq != std::string_view::npos);
    }
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters must follow the '%': "%4" stops here (0 + 2 >= 2), while "%41" goes on to 4
      // * 16 + 1 = 65, an 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and a
  // negative `c >> 4` would index outside kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for_each_pair(query, [&](std::string_view key, std::string_view value, bool) {
    auto k = percent_decode(key, true);
    auto v = percent_decode(value, true);
    if (k && v) pairs.emplace_back(std::move(*k), std::move(*v));
  });
  return pairs;
}

std::string redact_query(std::string_view query, const std::vector<std::string>& secret_keys) {
  std::string out;
  for_each_pair(query, [&](std::string_view key, std::string_view value, bool has_value) {
    if (!out.empty()) out.push_back('&');
    out.append(key);
    if (!has_value) return;
    auto decoded = percent_decode(key, true);
    // The key is compared decoded, so "%6Bey" matches a listed "key", yet the output keeps the key
    // as it was received.
    bool secret = decoded && std::find(secret_keys.begin(), secret_keys.end(), *decoded) != secret_keys.end();
    out.append("=").append(secret ? std::string_view("[REDACTED]") : value);
  });
  return out;
}

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of a parsed URL, lower case; empty when the URL lacks it.
std::string lower_part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return {};
  std::string part = utils::lower_ascii(raw);
  curl_free(raw);
  return part;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  // libcurl reads up to a terminating zero, which a string_view need not have.
  const std::string text(url);
  // The flag admits schemes libcurl cannot transfer itself; without it they would be refused here.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return UrlParts{lower_part(handle.get(), CURLUPART_SCHEME), lower_part(handle.get(), CURLUPART_HOST)};
}

}  // namespace zoral::http
