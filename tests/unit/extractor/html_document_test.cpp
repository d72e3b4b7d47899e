// Size and nesting caps and the pre-cleaning of markup before parsing.
#include "extractor/html_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/charset.hpp"

namespace zoral::extractor {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

int tree_depth(const GumboNode* root) {
  int deepest = 0;
  std::vector<std::pair<const GumboNode*, int>> stack{{root, 1}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
      stack.emplace_back(static_cast<const GumboNode*>(children.data[i]), depth + 1);
  }
  return deepest;
}

TEST(HtmlDocument, CutsDeepNestingBeforeParsing) {
  for (const char* tag : {"div", "span", "b", "table", "DIV"}) {
    const std::string html = "<p>before</p>" + repeat(std::string("<") + tag + ">", 200000) + "text";
    const HtmlDocument document(html);
    EXPECT_TRUE(document.truncated()) << tag;
    EXPECT_LE(tree_depth(document.root()), kMaxNestingDepth + 8) << tag;
  }
}

// Stored notes keep every word: past the cap only the tags go, and what follows them stays.
TEST(HtmlDocument, FlatteningDropsOnlyTheTagsPastTheNestingCap) {
  MarkupLimits limits;
  limits.flatten_beyond_depth = true;
  limits.max_elements = 1000000;
  const std::string html = repeat("<div>", 100000) + "deep" + repeat("</div>", 100000) + "<p>after</p>";
  const auto prepared = prepare_markup(html, limits);
  EXPECT_FALSE(prepared.truncated);
  EXPECT_NE(prepared.markup.find("deep"), std::string::npos);
  EXPECT_NE(prepared.markup.find("<p>after</p>"), std::string::npos);
  EXPECT_LE(tree_depth(HtmlDocument(html, limits).root()), kMaxNestingDepth + 8);
}

// End tags that close nothing once lowered the count while the parser nested on: 540 KB of
// "<div></b>" took seconds to parse, and the parser's memory grew with the square of the depth.
TEST(HtmlDocument, EndTagsThatTheParserIgnoresDoNotLowerTheCount) {
  MarkupLimits limits;
  limits.flatten_beyond_depth = true;
  limits.max_elements = 1000000;
  const std::string long_name(70, 'q');
  const std::vector<std::string> hostile = {"<div></b>", "<span><div></span>", "<div><object></div>",
                                            "<x-\xC3\xA9></x-\xC3\xA8>", "<div><title></div></title>", "<div/>",
                                            "<" + long_name + "1></" + long_name + "2>"};
  for (const auto& piece : hostile) {
    SCOPED_TRACE(piece);
    const std::string html = repeat(piece, 2000) + "x";
    EXPECT_TRUE(prepare_markup(html, limits).too_deep);
    EXPECT_LE(tree_depth(HtmlDocument(html, limits).root()), kMaxNestingDepth + 8);
  }
  for (const std::string piece : {"<div><span></div>", "<ul><li>a<li>b</ul>", "<b><i>x</b>", "<title><div></title>"}) {
    SCOPED_TRACE(piece);
    EXPECT_FALSE(nests_too_deeply(repeat(piece, 2000)));
  }
}

TEST(HtmlDocument, SelfClosingElementsDoNotDeepen) {
  const HtmlDocument document("<body>" + repeat("<p>para", 20000) + repeat("<li>item", 1000) +
                              repeat("<br><img src=x>", 1000) + "<p>end</p>");
  EXPECT_FALSE(document.truncated());
}

TEST(PrepareMarkup, CapsElementCountAndMarkupLeftForTheParser) {
  const PreparedMarkup many = prepare_markup(repeat("<span>x</span>", kMaxElements + 1));
  EXPECT_TRUE(many.truncated);
  EXPECT_EQ(many.elements, kMaxElements);
  EXPECT_FALSE(prepare_markup(repeat("<span>x</span>", kMaxElements)).truncated);

  // Scripts do not count against the markup cap; what the parser gets does.
  const std::string scripts = repeat("<script>var x = 1;</script>", kMaxMarkupBytes / 20);
  EXPECT_FALSE(prepare_markup(scripts + "<p>text</p>").truncated);
  const PreparedMarkup text = prepare_markup("<p>" + repeat("\u00e9", kMaxMarkupBytes));
  EXPECT_TRUE(text.truncated);
  EXPECT_LE(text.markup.size(), kMaxMarkupBytes);
  EXPECT_EQ(repair_utf8(text.markup), text.markup);
}

TEST(PrepareMarkup, CapsInputBeforeDroppingScripts) {
  // What lies beyond the input cap is never looked at, even when scripts make up the bulk.
  const std::string html = "<p>a</p><script>" + std::string(kMaxHtmlBytes, 'x') + "</script><p>late</p>";
  const PreparedMarkup prepared = prepare_markup(html);
  EXPECT_TRUE(prepared.truncated);
  EXPECT_EQ(prepared.markup, "<p>a</p>");
}

TEST(PrepareMarkup, DropsScriptsStylesAndCommentsKeepingJsonLd) {
  const PreparedMarkup prepared = prepare_markup(
      "<p>a<!-- note <p>hidden</p> --></p><SCRIPT>if (a<b) x='</scriptx>';</SCRIPT ><style>p{}</style>"
      "<script type=\"application/ld+json\">{\"a\":1}</script><svg><text>icon</text></svg><scripts>kept</scripts>"
      "<p>b</p><script>unclosed");
  EXPECT_EQ(prepared.markup, "<p>a</p><scripts>kept</scripts><p>b</p>");
  EXPECT_EQ(prepared.json_ld, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_FALSE(prepared.truncated);
}

}  // namespace
}  // namespace zoral::extractor
