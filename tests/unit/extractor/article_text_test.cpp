// Excerpts, reading time and the cookie-banner test.
#include "extractor/article_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zoral::extractor {
namespace {

std::string words(int count, const std::string& word = "word") {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + word;
  return text;
}

TEST(GenerateExcerpt, CutsAtLastSpaceOrHardWithoutOne) {
  EXPECT_EQ(generate_excerpt(""), std::nullopt);
  EXPECT_EQ(generate_excerpt("<p>Short   text</p>\n<p>here &amp; there</p>"), "Short text here &amp; there");
  EXPECT_EQ(generate_excerpt(std::string(301, 'x')), std::string(300, 'x') + "...");
  EXPECT_EQ(generate_excerpt(std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(generate_excerpt("alpha beta gamma", 12), "alpha beta...");
  // Lengths count characters, not bytes.
  EXPECT_EQ(generate_excerpt(std::string("\u00e9\u00e9\u00e9 \u00e9\u00e9"), 5), "\u00e9\u00e9\u00e9...");
}

TEST(EstimateReadTime, RoundsHalvesToEven) {
  EXPECT_EQ(estimate_read_time(""), std::nullopt);
  const std::pair<int, int> cases[] = {{0, 1}, {100, 1}, {300, 2}, {500, 2}, {700, 4}, {701, 4}, {900, 4}, {1100, 6}};
  for (const auto& [count, minutes] : cases) {
    EXPECT_EQ(estimate_read_time("<p>" + words(count) + "</p>"), minutes) << count << " words";
  }
  // Tags separate words.
  EXPECT_EQ(estimate_read_time(words(150, "a<br>b")), 2);
}

TEST(IsCookieBannerContent, TellsBannersFromArticles) {
  EXPECT_FALSE(is_cookie_banner_content(""));
  EXPECT_TRUE(is_cookie_banner_content("We use cookies to improve your experience."));
  EXPECT_TRUE(is_cookie_banner_content("This website uses cookies. OK"));
  EXPECT_TRUE(is_cookie_banner_content("Manage your cookie settings"));
  EXPECT_TRUE(is_cookie_banner_content("By continuing to browse you consent to it."));
  EXPECT_FALSE(is_cookie_banner_content("Grandma's cookie recipe, with consent."));  // low-confidence words only
  EXPECT_TRUE(is_cookie_banner_content("Weuse cookies"));                            // the words may run together
  EXPECT_FALSE(is_cookie_banner_content("Jewe use cookiesaver"));                    // but must be whole words

  std::string article = words(2000, "story");
  for (int i = 0; i < 5; ++i) article += " She baked cookies for everyone.";
  EXPECT_FALSE(is_cookie_banner_content(article));

  std::string banner = "We use cookies. Accept all cookies or manage cookie preferences. Read our privacy policy. " +
                       words(20, "text") + " Cookie consent and GDPR notice. Strictly necessary cookies. " +
                       "Analytics cookies. Marketing cookies. Learn more about our cookies.";
  EXPECT_TRUE(is_cookie_banner_content(banner + " " + words(30, "filler")));
}

}  // namespace
}  // namespace zoral::extractor
