// Main-content extraction from page HTML: what is kept, what is left out, text and HTML forms.
#include "extractor/extractor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "extractor/article.hpp"

namespace zoral::extractor {
namespace {

std::string paragraph(int n) {
  return "<p>Paragraph " + std::to_string(n) +
         " tells the story at length, with commas, clauses, and enough words to read as prose.</p>\n";
}

std::string page(const std::string& main) {
  return "<html><head><title>Story</title></head><body>"
         "<div class=\"header\"><ul><li><a href=\"/a\">Section A</a></li><li><a href=\"/b\">Section "
         "B</a></li></ul></div>"
         "<div id=\"main\">" +
         main +
         "</div>"
         "<div class=\"sidebar\"><h3>Most read</h3><p><a href=\"/x\">Another story that everyone is reading "
         "today</a></p></div>"
         "<div id=\"comments\"><p>A comment, long enough, to look like a paragraph of real prose here.</p></div>"
         "<footer><p>Copyright notice and the legal small print of the company.</p></footer></body></html>";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ExtractFromHtml, KeepsTheArticleAndLeavesBoilerplateOut) {
  const std::string main =
      "<h2>Background</h2>" + paragraph(1) + paragraph(2) +
      "<table><tr><th>Year</th><th>Count</th></tr><tr><td>2019</td><td>42</td></tr></table>" + paragraph(3) +
      "<p>See <a href=\"../more.html\">more</a> and <img src=\"img/p.png\">.</p>" +
      "<div class=\"social-media-embed\"><blockquote><p>A quoted post, part of the story.</p>"
      "<a href=\"https://t.example/1\">Someone (@someone) November 18, 2019</a></blockquote></div>" +
      paragraph(4) + paragraph(5);
  const PageExtraction result =
      extract_from_html(page(main), "https://example.com/news/story.html", ExtractionOptions{});
  EXPECT_EQ(result.metadata.title, "Story");
  for (const char* kept : {"Paragraph 1 tells", "Paragraph 3 tells", "Background", "2019 42", "A quoted post"}) {
    EXPECT_TRUE(contains(result.content_text, kept)) << kept << "\n" << result.content_text;
  }
  for (const char* left_out : {"Section A", "Another story", "A comment", "Copyright"}) {
    EXPECT_FALSE(contains(result.content_text, left_out)) << left_out << "\n" << result.content_text;
  }
  // One line per block element.
  EXPECT_TRUE(contains(result.content_text, "Background\nParagraph 1 tells")) << result.content_text;
  EXPECT_TRUE(contains(result.content_html, R"(href="https://example.com/more.html")")) << result.content_html;
  EXPECT_TRUE(contains(result.content_html, R"(src="https://example.com/news/img/p.png")")) << result.content_html;
  EXPECT_TRUE(contains(result.content_html, "<table>")) << result.content_html;
}

TEST(ExtractFromHtml, HonoursImageLinkAndTableOptions) {
  const std::string main = paragraph(1) + paragraph(2) + "<p>Go <a href=\"/x\">there</a> <img src=\"/i.png\"></p>" +
                           "<table><tr><td>cell one</td><td>cell two</td></tr><tr><td>a</td><td>b</td></tr></table>";
  const PageExtraction result =
      extract_from_html(page(main), "https://example.com/", ExtractionOptions{true, false, false, false});
  EXPECT_FALSE(contains(result.content_html, "<a ")) << result.content_html;
  EXPECT_FALSE(contains(result.content_html, "<img")) << result.content_html;
  EXPECT_TRUE(contains(result.content_html, "Go there")) << result.content_html;
  EXPECT_FALSE(contains(result.content_text, "cell one")) << result.content_text;
}

TEST(ExtractFromHtml, FindsSplitArticlesAndLazyImages) {
  // The article is cut in two by an advert block; both halves belong to it.
  const std::string main = "<div class=\"article-body\">" + paragraph(1) + paragraph(2) + paragraph(3) + "</div>" +
                           "<div class=\"ad-slot\"><a href=\"/buy\">Buy now</a></div>" +
                           "<div class=\"article-body\">" + paragraph(4) + paragraph(5) +
                           "<img src=\"data:image/gif;base64,R0lGOD\" data-src=\"/real.jpg\"></div>";
  const PageExtraction result = extract_from_html(page(main), "https://example.com/", ExtractionOptions{});
  EXPECT_TRUE(contains(result.content_text, "Paragraph 1 tells")) << result.content_text;
  EXPECT_TRUE(contains(result.content_text, "Paragraph 5 tells")) << result.content_text;
  EXPECT_FALSE(contains(result.content_text, "Buy now")) << result.content_text;
  EXPECT_TRUE(contains(result.content_html, R"(src="https://example.com/real.jpg")")) << result.content_html;
}

TEST(ExtractFromHtml, LeavesMenuCellsOfLayoutTablesOut) {
  std::string prose;
  for (int n = 1; n <= 6; ++n) prose += paragraph(n) + "<br>";
  const std::string data_table =
      "<table><tr><th>Source</th></tr><tr><td><a href=\"/s1\">First linked source</a></td></tr></table>";
  const std::string html = "<body><table><tr><td><a href=\"/\">Home</a> <a href=\"/news\">News</a></td><td><font>" +
                           prose + "</font>" + data_table + "</td></tr><tr><td>Copyright</td></tr></table></body>";
  const PageExtraction result = extract_from_html(html, "", ExtractionOptions{});
  EXPECT_TRUE(contains(result.content_text, "Paragraph 6 tells")) << result.content_text;
  EXPECT_TRUE(contains(result.content_text, "First linked source")) << result.content_text;
  EXPECT_FALSE(contains(result.content_text, "Home")) << result.content_text;
}

TEST(ExtractFromHtml, SecondaryAlgorithmGathersProseTheScoringMissesUnlessForbidden) {
  // One comma-rich lead wins the scoring alone; the rest of the text sits in separate wrappers
  // that score too little each to join it.
  std::string scattered =
      "<body><div id=\"lead\"><p>Lead" + std::string(30, ',') + " a sentence of the lead.</p></div>";
  for (int n = 1; n <= 4; ++n) scattered += "<div class=\"box\"><div>" + paragraph(n) + "</div></div>";
  // Prose written as list items only: nothing the scoring counts as a paragraph.
  std::string listed = "<body><ul>";
  for (int n = 1; n <= 4; ++n) {
    listed += "<li>Item " + std::to_string(n) +
              " of prose, long enough by far, to carry the whole text of the page alone.</li>";
  }
  listed += "</ul></body>";
  const std::pair<std::string, const char*> cases[] = {{scattered, "Paragraph 4 tells"}, {listed, "Item 4 of prose"}};
  for (const auto& [html, missed_part] : cases) {
    const PageExtraction with_fallback = extract_from_html(html, "", ExtractionOptions{true, true, true, true});
    const PageExtraction without_fallback = extract_from_html(html, "", ExtractionOptions{false, true, true, true});
    EXPECT_TRUE(contains(with_fallback.content_text, missed_part)) << with_fallback.content_text;
    EXPECT_FALSE(contains(without_fallback.content_text, missed_part)) << without_fallback.content_text;
  }
}

TEST(ExtractFromHtml, SurvivesHostileInput) {
  for (const std::string& html : {std::string(), std::string("<"), std::string("\xff\xfe<p>"), std::string(100000, '<'),
                                  std::string("<body>") + std::string(5000, 'x')}) {
    const PageExtraction result = extract_from_html(html, "::not a url", ExtractionOptions{});
    EXPECT_LE(result.content_text.size(), html.size());
  }
}

TEST(RawTextFromHtml, IsNothingWithoutContent) {
  EXPECT_EQ(raw_text_from_html("<html><body><nav>Menu</nav></body></html>", ""), std::nullopt);
  const std::optional<std::string> text = raw_text_from_html(page(paragraph(1) + paragraph(2)), "");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Paragraph 1 tells")) << *text;
}

}  // namespace
}  // namespace zoral::extractor
