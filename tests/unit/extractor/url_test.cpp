// Domains, host classes and relative-reference resolution.
#include "extractor/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zoral::extractor {
namespace {

TEST(ExtractDomain, KeepsNetworkLocationAsWrittenWithoutCredentials) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://www.example.com/a", "example.com"},
      {"http://example.com:8080/a", "example.com:8080"},
      {"https://WWW.Example.com/a", "WWW.Example.com"},
      {"https://www.www.example.com/", "www.example.com"},
      {"https://user:secret@www.example.com:81/x", "example.com:81"},
      {"https://user@example.com", "example.com"},
      {"/relative/path", ""},
      {"example.com/no-scheme", ""},
      {"http://[::1/", std::nullopt},
  };
  for (const auto& [url, domain] : cases) EXPECT_EQ(extract_domain(url), domain) << url;
}

TEST(GetUrlContentType, ClassifiesByHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.youtube.com/watch?v=1", "video"},
      {"https://music.youtube.com/watch?v=1", "video"},
      {"https://notyoutube.com.example/x", "video"},  // a longer host holding a listed one
      {"https://VIMEO.com:443/1", "video"},
      {"https://podcasts.apple.com/us/podcast/x", "podcast"},
      {"https://open.spotify.com/episode/1", "podcast"},
      {"https://open.spotify.com/Show/1", "podcast"},
      {"https://open.spotify.com/track/1", "music"},
      {"https://soundcloud.com/artist/song", "music"},
      {"https://example.com/youtube.com", "article"},
      {"http://[::1/", "article"},
  };
  for (const auto& [url, type] : cases) {
    EXPECT_EQ(get_url_content_type(url), type) << url;
    EXPECT_EQ(is_non_article_url(url), std::string(type) != "article") << url;
  }
}

TEST(WithoutCredentials, DropsUserInfoOnly) {
  EXPECT_EQ(without_credentials("https://user:pw@Example.com:81/p?q#f"), "https://Example.com:81/p?q#f");
  EXPECT_EQ(without_credentials("https://example.com/a@b"), "https://example.com/a@b");
  EXPECT_EQ(without_credentials("mailto:a@b.c"), "mailto:a@b.c");
}

TEST(ResolveUrl, FollowsRfc3986) {
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://x.org/p", "https://x.org/p"},
  };
  for (const auto& [reference, expected] : cases) EXPECT_EQ(resolve_url(base, reference), expected) << reference;
  EXPECT_EQ(resolve_url("", "a.png"), "a.png");
}

}  // namespace
}  // namespace zoral::extractor
