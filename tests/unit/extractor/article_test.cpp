// The read road from page HTML: metadata, sanitised content, grading, excerpt and reading time.
#include "extractor/article.hpp"

#include <gtest/gtest.h>

#include <string>

#include "extractor/extractor.hpp"
#include "extractor/metadata.hpp"

namespace zoral::extractor {
namespace {

constexpr const char* kUrl = "https://www.example.com/science/moon-plumes";

// The page offers rival values so the checks show which one wins: three different titles (title
// tag, og:title, JSON-LD headline) and two authors. Its image addresses are relative, and
// navigation, reader comments and footer surround the article as text that must stay out of the
// content.
const std::string kArticlePage = R"(<!doctype html><html><head>
<title>Moon plumes | Space Daily</title>
<meta property="og:title" content="Moon Plumes Confirmed">
<meta property="og:description" content="Water vapour seen over Europa.">
<meta property="og:image" content="/img/moon.jpg">
<meta property="og:site_name" content="Space Daily">
<meta name="author" content="Ada Writer">
<meta property="article:published_time" content="2019-11-18T14:00:00-05:00">
<script type="application/ld+json">{"@type":"NewsArticle","headline":"LD headline","author":{"name":"LD Author"}}</script>
</head><body>
<nav><a href="/">Home</a> <a href="/news">News</a></nav>
<article>
<h1>Moon Plumes Confirmed</h1>
<p>The moon's elusive plumes of water vapour, long suspected, seem to be real after all, researchers said on Monday.</p>
<p>Telescopes spotted indirect evidence of such plumes, which rise from a salty ocean beneath the ice, <a href="/related">as reported before</a>.</p>
<figure><img src="/img/plume.png" alt="Plume"><figcaption>The plume, seen from orbit.</figcaption></figure>
<p>A lander could one day touch down near the vents, sample the water, and look for the chemistry of life.</p>
</article>
<div class="comments"><p>Great article, thanks for writing it, I loved every word of it!</p></div>
<footer>Copyright Space Daily</footer>
</body></html>)";

TEST(ArticleFromHtml, BuildsAFullArticle) {
  const ExtractedArticle article = article_from_html(kArticlePage, kUrl, true);
  EXPECT_EQ(article.extraction_status, "full");
  // og:title wins over the title tag and the JSON-LD headline; below, the author meta tag wins
  // over the JSON-LD author in the same way.
  EXPECT_EQ(article.title, "Moon Plumes Confirmed");
  EXPECT_EQ(article.og_title, article.title);
  EXPECT_EQ(article.og_description, "Water vapour seen over Europa.");
  EXPECT_EQ(article.og_image, "https://www.example.com/img/moon.jpg");
  EXPECT_EQ(article.thumbnail_url, article.og_image);
  EXPECT_EQ(article.author, "Ada Writer");
  // The time is dropped and the day kept. 14:00 at -05:00 is 19:00 UTC on the same day, so this
  // value is the same in either zone.
  EXPECT_EQ(article.published_date, "2019-11-18");
  EXPECT_EQ(article.source_domain, "example.com");
  EXPECT_EQ(article.estimated_read_time, 1);
  ASSERT_TRUE(article.content);
  const std::string& content = *article.content;
  // The page's h1 equals the title, so it is removed and the content begins with the first
  // paragraph.
  EXPECT_FALSE(content.starts_with("<h1")) << content;
  EXPECT_TRUE(content.starts_with("<p>The moon's elusive plumes")) << content;
  EXPECT_NE(content.find(R"(src="https://www.example.com/img/plume.png")"), std::string::npos) << content;
  EXPECT_NE(content.find("The plume, seen from orbit."), std::string::npos) << content;
  EXPECT_NE(content.find("chemistry of life"), std::string::npos) << content;
  for (const char* boilerplate : {"Home", "Great article", "Copyright"}) {
    EXPECT_EQ(content.find(boilerplate), std::string::npos) << boilerplate;
  }
  ASSERT_TRUE(article.excerpt);
  EXPECT_TRUE(article.excerpt->starts_with("The moon's elusive plumes of water vapour")) << *article.excerpt;
}

TEST(ArticleFromHtml, GradesPagesWithoutContent) {
  // The body text is too short to become content, so the content stays empty, the excerpt falls
  // back to the description and there is no reading time.
  const ExtractedArticle metadata_only = article_from_html(
      R"(<head><meta property="og:description" content="Only a teaser."></head><body><p>Short.</p></body>)", kUrl,
      true);
  EXPECT_EQ(metadata_only.extraction_status, "metadata_only");
  EXPECT_EQ(metadata_only.content, std::nullopt);
  EXPECT_EQ(metadata_only.excerpt, "Only a teaser.");
  EXPECT_EQ(metadata_only.estimated_read_time, std::nullopt);

  // Empty HTML and a URL that cannot be parsed still give a result: a failed article with an empty
  // domain, not an exception.
  const ExtractedArticle failed = article_from_html("", "not a url", true);
  EXPECT_EQ(failed.extraction_status, "failed");
  EXPECT_EQ(failed.source_domain, "");
}

TEST(GradeArticle, NeedsMoreThanOneHundredCharacters) {
  // Markup counts towards the length: 3 characters of opening tag, 93 of text and 4 of closing tag
  // make 100. One more character, 101, is enough for full, even without metadata.
  const std::string exactly_100 = "<p>" + std::string(93, 'x') + "</p>";
  ASSERT_EQ(exactly_100.size(), 100u);
  struct Case {
    std::string content;
    bool has_metadata;
    const char* grade;
  };
  const Case cases[] = {
      {exactly_100, true, "metadata_only"},
      {exactly_100, false, "failed"},
      {"  \n" + exactly_100 + "\n  ", false, "failed"},  // surrounding white space does not count
      {exactly_100 + "y", false, "full"},
      {"<p>" + std::string(48, '\xc3') + "</p>", true, "metadata_only"},  // counted in characters
  };
  for (const Case& c : cases) {
    ExtractedArticle article;
    article.content = c.content;
    // One metadata field is enough to lift content that is too short from failed to metadata_only.
    if (c.has_metadata) article.og_image = "https://example.com/i.png";
    EXPECT_EQ(grade_article(article), c.grade) << c.content;
  }
}

TEST(MetadataFromHtml, GivesThePageFieldsAndDomain) {
  // The port stays both in the resolved image URL and in the domain, while user and password go.
  const ExtractedMetadata metadata = metadata_from_html(kArticlePage, "https://user:pw@example.com:8443/a");
  EXPECT_EQ(metadata.og_title, "Moon Plumes Confirmed");
  EXPECT_EQ(metadata.og_description, "Water vapour seen over Europa.");
  EXPECT_EQ(metadata.og_image, "https://example.com:8443/img/moon.jpg");  // credentials never spread
  EXPECT_EQ(metadata.source_domain, "example.com:8443");
}

TEST(ExtractMetadata, FallsBackToJsonLdAndPageElements) {
  // The article entry is found inside the graph although its type is a list, and the site name
  // comes from its publisher, not from the WebSite entry before it. Image and author are lists
  // here: the image gives its URL, and the two names are joined with a comma.
  const PageMetadata from_json_ld = extract_metadata(
      R"(<head><title>Page title</title><script type="application/ld+json">
      {"@context":"https://schema.org","@graph":[{"@type":"WebSite","name":"Site"},
       {"@type":["NewsArticle"],"headline":"Graph headline","description":"From JSON-LD",
        "image":[{"url":"https://cdn.example.com/a.jpg"}],"author":[{"name":"A One"},{"name":"B Two"}],
        "publisher":{"name":"The Paper"},"datePublished":"2020-02-29T08:00:00Z"}]}
      </script></head><body><p>x</p></body>)",
      "https://example.com/");
  EXPECT_EQ(from_json_ld.title, "Graph headline");
  EXPECT_EQ(from_json_ld.description, "From JSON-LD");
  EXPECT_EQ(from_json_ld.image, "https://cdn.example.com/a.jpg");
  EXPECT_EQ(from_json_ld.author, "A One, B Two");
  EXPECT_EQ(from_json_ld.site_name, "The Paper");
  EXPECT_EQ(from_json_ld.published_date, "2020-02-29");

  // Broken JSON-LD is skipped and the page's elements answer instead. The title tag wins over the
  // h1, with its white space trimmed and collapsed, and the date comes from the datetime
  // attribute, since the visible text has no year.
  const PageMetadata from_elements = extract_metadata(
      R"(<head><title> Page  title </title><script type="application/ld+json">{broken</script></head>
      <body><h1>Heading</h1><p>By <time datetime="2018-03-04">March 4</time></p></body>)",
      "");
  EXPECT_EQ(from_elements.title, "Page title");
  EXPECT_EQ(from_elements.published_date, "2018-03-04");
  EXPECT_EQ(from_elements.author, "");

  // Three dates compete. The post date wins over the update date, although that tag comes first,
  // and over the time element in the body; its slashes become dashes.
  const PageMetadata from_site_tags = extract_metadata(
      R"(<head><meta name="last-update-date" content="2021-01-01"><meta name="sn-post-date" content="2019/11/19">
      </head><body><time datetime="2000-01-01">old</time></body>)",
      "");
  EXPECT_EQ(from_site_tags.published_date, "2019-11-19");
}

TEST(NormalizeDate, ReadsCommonDateForms) {
  // Accepted forms come out as a padded year, month and day, so 2019/1/5 gives 2019-01-05;
  // weekday, ordinal ending and time of day are dropped. A day that does not exist, such as 30
  // February, gives an empty string and is not rolled over into March.
  const std::pair<const char*, const char*> cases[] = {
      {"2019-11-20T10:00:00Z", "2019-11-20"},
      {"2019/1/5", "2019-01-05"},
      {"20191120", "2019-11-20"},
      {"November 20, 2019", "2019-11-20"},
      {"Nov. 3rd 2019 10:00", "2019-11-03"},
      {"20 Nov 2019", "2019-11-20"},
      {"Wed, 20 November 2019", "2019-11-20"},
      {"2019-02-30", ""},
      {"2019-13-01", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (const auto& [text, date] : cases) EXPECT_EQ(normalize_date(text), date) << text;
}

}  // namespace
}  // namespace zoral::extractor
