// RFC 3986 parsing and resolution, domains and host classes.
// Touches nothing outside memory.
#include "extractor/url.hpp"

#include <array>
#include <cctype>

#include "utils/text.hpp"

namespace zoral::extractor {
namespace {

// Checks text against the scheme grammar: a letter first, then letters, digits, "+", "-" or ".".
// parse_url relies on this to tell a scheme from a colon that belongs to a path. The casts to
// unsigned char matter because the ctype functions are undefined for negative char values, which
// UTF-8 bytes can be.
bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Cuts at the last "@", so a password that itself holds an "@" goes completely: "u:p@ss@host:80"
// gives "host:80". The result is a view into the argument, which must outlive it.
std::string_view without_user_info(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// Host name in lower case without port or brackets.
std::string host_name(std::string_view authority) {
  // The bracket case has to come first, since an IPv6 address is full of colons: "[::1]:8080"
  // gives "::1", while "Example.com:8080" is cut at its first colon. The closing bracket is
  // certain to be there only for an authority that parse_url accepted.
  std::string_view host = without_user_info(authority);
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return utils::lower_ascii(host.substr(1, close - 1));
  }
  return utils::lower_ascii(host.substr(0, host.find(':')));
}

// Moves one segment at a time from path to output, and lets ".." take back the last one moved. For
// "/a/b/../c" output grows to "/a/b", shrinks to "/a" and ends as "/a/c". Each branch shortens the
// path or turns it into "/", so the loop ends.
std::string remove_dot_segments(std::string_view path) {
  std::string output;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // Keeps the slash that starts the next segment: "/../c" becomes "/c", and a final "/.."
      // becomes "/", so the result still ends in a slash.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t slash = output.rfind('/');
      // With nothing left to take back, output just stays empty, so surplus ".." segments cannot
      // climb above the root.
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // The search skips a leading slash, so a segment travels with the slash before it and stops
      // short of the next one.
      const std::size_t next = path.find('/', path.starts_with('/') ? 1 : 0);
      const std::size_t length = next == std::string_view::npos ? path.size() : next;
      output.append(path.substr(0, length));
      path.remove_prefix(length);
    }
  }
  return output;
}

// Replaces whatever follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base
// with a host but no path needs the added "/", or host and reference would run together.
std::string merge_paths(const UrlParts& base, std::string_view reference_path) {
  std::string merged;
  if (base.has_authority && base.path.empty()) {
    merged = "/";
  } else if (const std::size_t slash = base.path.rfind('/'); slash != std::string::npos) {
    merged = base.path.substr(0, slash + 1);
  }
  merged.append(reference_path);
  return merged;
}

// Goes by the has_ flags rather than by empty text, so an address ending in a bare "?" or "#"
// keeps it.
std::string compose(const UrlParts& parts) {
  std::string url;
  if (!parts.scheme.empty()) url += parts.scheme + ":";
  if (parts.has_authority) url += "//" + parts.authority;
  url += parts.path;
  if (parts.has_query) url += "?" + parts.query;
  if (parts.has_fragment) url += "#" + parts.fragment;
  return url;
}

// The reference overrides the base from its first present component onwards: scheme, then
// authority, path and query. The fragment comes from the reference alone, so one on the base is
// dropped.
UrlParts resolve_parts(const UrlParts& base, const UrlParts& reference) {
  UrlParts target;
  target.has_fragment = reference.has_fragment;
  target.fragment = reference.fragment;
  if (!reference.scheme.empty()) {
    target = reference;
    target.path = remove_dot_segments(reference.path);
    return target;
  }
  target.scheme = base.scheme;
  if (reference.has_authority) {
    target.has_authority = true;
    target.authority = reference.authority;
    target.path = remove_dot_segments(reference.path);
    target.has_query = reference.has_query;
    target.query = reference.query;
    return target;
  }
  target.has_authority = base.has_authority;
  target.authority = base.authority;
  if (reference.path.empty()) {
    target.path = base.path;
    target.has_query = reference.has_query || base.has_query;
    target.query = reference.has_query ? reference.query : base.query;
  } else {
    target.path =
        remove_dot_segments(reference.path.starts_with('/') ? reference.path : merge_paths(base, reference.path));
    target.has_query = reference.has_query;
    target.query = reference.query;
  }
  return target;
}

// Entries of these lists are looked for anywhere in the lower-case host, so "m.youtube.com"
// matches "youtube.com" without an entry of its own. New entries must be in lower case.
constexpr std::array<std::string_view, 7> kVideoHosts = {
    "youtube.com", "youtu.be", "music.youtube.com", "vimeo.com", "dailymotion.com", "twitch.tv", "tiktok.com"};
constexpr std::array<std::string_view, 7> kPodcastHosts = {"podcasts.apple.com", "anchor.fm",       "podbean.com",
                                                           "overcast.fm",        "pocketcasts.com", "castbox.fm",
                                                           "podcasts.google.com"};
constexpr std::array<std::string_view, 4> kMusicHosts = {"soundcloud.com", "bandcamp.com", "music.apple.com",
                                                         "deezer.com"};
// This player serves music and podcasts alike; the path tells them apart.
constexpr std::string_view kStreamingPlayerHost = "open.spotify.com";

template <std::size_t N>
bool contains_listed_host(std::string_view host, const std::array<std::string_view, N>& hosts) {
  for (std::string_view listed : hosts) {
    if (host.find(listed) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Skipped characters may stand anywhere before the colon, so "java", a tab and "script:" still
// read as "javascript". A slash, "?" or "#" before any colon means a relative address, as in
// "/a:b".
std::string url_scheme(std::string_view value) {
  std::string scheme;
  for (char c : value) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    if (c == ':') return utils::lower_ascii(scheme);
    if (c == '/' || c == '?' || c == '#') return {};
    scheme += c;
  }
  return {};
}

// The order of the cuts matters: the fragment goes first because it may hold a "?", then the query
// because it may hold colons and slashes. Only what is left is searched for a scheme, an authority
// and a path.
std::optional<UrlParts> parse_url(std::string_view url) {
  UrlParts parts;
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  if (const std::size_t question = url.find('?'); question != std::string_view::npos) {
    parts.has_query = true;
    parts.query = url.substr(question + 1);
    url = url.substr(0, question);
  }
  if (const std::size_t colon = url.find(':'); colon != std::string_view::npos && is_scheme(url.substr(0, colon))) {
    parts.scheme = url.substr(0, colon);
    url.remove_prefix(colon + 1);
  }
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    // Without a slash, find gives npos and the whole rest becomes the authority, leaving the path
    // empty.
    const std::size_t slash = url.find('/');
    parts.has_authority = true;
    parts.authority = url.substr(0, slash);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    const std::string_view host = without_user_info(parts.authority);
    if ((host.find('[') != std::string_view::npos) != (host.find(']') != std::string_view::npos)) return std::nullopt;
  }
  parts.path = url;
  return parts;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
  const std::optional<UrlParts> base_parts = parse_url(base);
  const std::optional<UrlParts> reference_parts = parse_url(reference);
  if (!base_parts || base_parts->scheme.empty() || !reference_parts) return std::string(reference);
  return compose(resolve_parts(*base_parts, *reference_parts));
}

std::string without_credentials(std::string_view url) {
  std::optional<UrlParts> parts = parse_url(url);
  if (!parts || !parts->has_authority) return std::string(url);
  parts->authority = without_user_info(parts->authority);
  return compose(*parts);
}

std::optional<std::string> extract_domain(std::string_view url) {
  const std::optional<UrlParts> parts = parse_url(url);
  if (!parts) return std::nullopt;
  std::string_view location = without_user_info(parts->authority);
  if (location.starts_with("www.")) location.remove_prefix(4);
  return std::string(location);
}

// The lists are tried in order and the first match wins, with video ahead of podcast and music. A
// URL that cannot be parsed or has no host counts as an article.
std::string get_url_content_type(std::string_view url) {
  const std::optional<UrlParts> parts = parse_url(url);
  if (!parts) return "article";
  std::string host = host_name(parts->authority);
  if (host.starts_with("www.")) host.erase(0, 4);
  if (contains_listed_host(host, kVideoHosts)) return "video";
  if (contains_listed_host(host, kPodcastHosts)) return "podcast";
  if (host.find(kStreamingPlayerHost) != std::string::npos) {
    const std::string path = utils::lower_ascii(parts->path);
    return path.starts_with("/episode") || path.starts_with("/show") ? "podcast" : "music";
  }
  if (contains_listed_host(host, kMusicHosts)) return "music";
  return "article";
}

bool is_non_article_url(std::string_view url) { return get_url_content_type(url) != "article"; }

}  // namespace zoral::extractor
