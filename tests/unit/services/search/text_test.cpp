// Highlights and previews of hits: marks around query words, hostile stored HTML made harmless,
// cuts in code points, and the markup clean-up of titles and previews.
#include "services/search/text.hpp"

#include <gtest/gtest.h>

#include "extractor/html_document.hpp"
#include "extractor/sanitizer.hpp"
#include "models/search/search.hpp"
#include "utils/text.hpp"

namespace zoral::services::search {
namespace {

using utils::remove_tags;

// Runs stored texts and queries through highlight_matches and compares the HTML that comes back,
// either whole or by the parts that matter. The shortcut sanitized_without_parse is held against
// extractor::sanitize_html: it may decline a text, but where it answers, both must give the same
// string. Long texts show how the result is cut to a window with "..." at the cut ends, counted in
// code points. The last test turns to strip_markup and remove_tags, which drop tags from titles
// and previews instead of keeping them. The tests share no state.
TEST(Highlight, MarksQueryWordsInAnyCaseAndLeavesMarkupWhole) {
  const struct {
    const char* text;
    const char* query;
    const char* highlight;
  } cases[] = {
      {"<p>Budget review for March</p>", "budget", "<p><mark>Budget</mark> review for March</p>"},
      {"a mark here", "a mark", "<mark>a</mark> <mark>mark</mark> here"},
      {"<a href=\"https://plan.example\">plan</a>", "plan",
       "<a href=\"https://plan.example\" target=\"_blank\" rel=\"noopener noreferrer\"><mark>plan</mark></a>"},
      {"Meeting notes", "\"meeting notes\" type:note budg*", "<mark>Meeting</mark> <mark>notes</mark>"},
      {"Q&A about the budget", "budget", "Q&amp;A about the <mark>budget</mark>"},
      {"ÉCOLE et école", "école", "<mark>ÉCOLE</mark> et <mark>école</mark>"},
      {"nothing to see", "", "nothing to see"},
      {"nothing to see", "\"\" *", "nothing to see"},
  };
  for (const auto& c : cases) EXPECT_EQ(highlight_matches(c.text, c.query), c.highlight) << c.text;
}

// The highlighter skips the sanitiser's parse for simple markup; whatever it answers then must be
// what the sanitiser gives, and markup beyond its reach must be left to the sanitiser.
TEST(Highlight, SimpleMarkupIsSanitisedWithoutAParseAsTheSanitiserWould) {
  extractor::ParseArena arena;
  const struct {
    const char* html;
    // True means the shortcut must answer, false that it must return nothing and leave the text to
    // the full sanitiser.
    bool simple;
  } cases[] = {
      {"plain words only", true},
      {"<mark>budget</mark> review, \"Q3\" and it's done...", true},
      {"...two  blanks   and <mark>marks</mark><mark>side</mark> by side <mark>end</mark>", true},
      {"symbols !#$%()*+,-./:;=?@[\\]^_`{|}~ stay", true},
      {"<p><mark>Budget</mark> review</p>", true},
      {"<p>first paragraph</p><p>cut open at <mark>last</mark>...", true},
      {"...begun inside a <mark>paragraph</mark></p><p>the next one</p><p>cut open...", true},
      {"...begun inside a paragraph</p><p>and the next</p>", true},
      {"...and cut at its end</p>", true},
      {"</p><p>begun at an end tag</p>", false},
      {"...begun inside</p> text after", false},
      {"...begun inside</p></p>", false},
      {"...begun inside</p><p> blank inside</p>", false},
      {"", true},
      {" blank at the start", false},
      {"blank at the end ", false},
      {"<p> blank inside</p>", false},
      {"<p></p><p>empty paragraph</p>", false},
      {"<p>nested <p>paragraph</p></p>", false},
      {"text before <p>a paragraph</p>", false},
      {"<p>a paragraph</p> text after", false},
      {"<p>a paragraph</p>\n<p>and a line break</p>", false},
      {"budget <mark>left open", false},
      {"<mark></mark>empty mark", false},
      {"Q&amp;A and a &lt; b", false},
      {"<b>bold</b> budget", false},
      {"caf\xc3\xa9 au lait", false},
  };
  for (const auto& c : cases) {
    const auto simple = sanitized_without_parse(c.html);
    // Checking the refusals as well as the answers stops the shortcut from passing by declining
    // everything, or by accepting markup it cannot handle.
    EXPECT_EQ(simple.has_value(), c.simple) << c.html;
    if (simple) {
      EXPECT_EQ(*simple, extractor::sanitize_html(c.html, arena)) << c.html;
    }
  }
}

TEST(Highlight, StoredHtmlThatCouldRunScriptIsNeutralised) {
  // Each text contains the query word, so marking and sanitising both have work to do on it.
  const char* hostile[] = {
      "<img src=x onerror=alert(1) budget",
      "<script>alert(1)</script><p>budget</p>",
      "<a href=\"javascript:alert(1)\">budget</a>",
      "<div onclick=\"alert(1)\">budget</div><iframe src=\"https://evil.example\"></iframe>",
      "budget <svg><script>alert(1)</script></svg>",
  };
  for (const char* text : hostile) {
    const std::string highlight = highlight_matches(text, "budget");
    SCOPED_TRACE(highlight);
    // "alert(1)" is in the list because escaping a script's tags is not enough: the script's
    // content must go too, not turn into visible text.
    for (const char* forbidden : {"onerror", "<script", "javascript:", "onclick", "<iframe", "alert(1)"})
      EXPECT_EQ(highlight.find(forbidden), std::string::npos) << text;
  }
  // The exact result shows that the harmless paragraph beside the script survives and still gets
  // its mark.
  EXPECT_EQ(highlight_matches("<script>alert(1)</script><p>budget</p>", "budget"), "<p><mark>budget</mark></p>");
}

TEST(Highlight, LongTextIsCutAtABlankInCodePoints) {
  std::string text;
  // The accented letter takes two bytes, so a count in bytes would end the text sooner than one in
  // code points.
  for (int i = 0; i < 80; ++i) text += "décor ";
  // Each marked word with its blank is 19 characters: ten fit in 200, cut before the tenth blank.
  const std::string highlight = highlight_matches(text, "décor");
  std::string expected;
  // Tags count towards the length. Ten marked words of 18 characters with nine blanks make 189; an
  // eleventh with its blank would reach 208, past 200.
  for (int i = 0; i < 10; ++i) expected += i ? " <mark>décor</mark>" : "<mark>décor</mark>";
  EXPECT_EQ(highlight, expected + "...");

  std::string han;
  // There is no blank to cut at here, so the cut falls between characters. Each one takes three
  // bytes, and 200 is no multiple of three, so a cut at 200 bytes would split one and fail the
  // UTF-8 check.
  for (int i = 0; i < 300; ++i) han += "語";
  const std::string cut = highlight_matches(han, "");
  EXPECT_TRUE(utils::is_valid_utf8(cut));
  EXPECT_EQ(utils::code_point_length(cut), 200U);
  EXPECT_EQ(first_characters(han, 3), "語語語");
  // A text shorter than the limit comes back whole.
  EXPECT_EQ(first_characters("ab", 3), "ab");
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(Highlight, AMatchDeepInALongTextIsShownInAWindowAroundIt) {
  // The match lies behind 240,000 characters, so a cut counted from the start of the text would
  // not show it.
  const std::string text = repeated("lorem ipsum ", 20000) + "the quarterly budget review" + repeated(" dolor", 20000);
  const std::string highlight = highlight_matches(text, "budget");
  EXPECT_TRUE(highlight.starts_with("...")) << highlight;
  EXPECT_NE(highlight.find(" the quarterly <mark>budget</mark> review dolor"), std::string::npos) << highlight;
  EXPECT_TRUE(highlight.ends_with(" dolor...")) << highlight;
  // Both ends carry "...", yet the whole may exceed the limit by three characters at most.
  EXPECT_LE(utils::code_point_length(highlight), kHighlightLength + 3);
  // The window starts at a word, never inside the text before the match's own tag or line.
  EXPECT_TRUE(highlight.starts_with("...lorem") || highlight.starts_with("...ipsum")) << highlight;
  // The blank-separated words before the paragraph would fit in the window, but it opens at the
  // paragraph that holds the match, and the tag itself is not shown.
  EXPECT_TRUE(highlight_matches(repeated("x ", 500) + "<p>budget plan</p>", "budget").starts_with("...<mark>budget</mark> plan"));
  // A match in the first half of a preview keeps the window at the text's start.
  EXPECT_TRUE(highlight_matches("intro budget " + repeated("filler ", 100), "budget").starts_with("intro <mark>budget"));
}

// Blanks at the ends go when a tag was removed, while "plain text  " keeps its own. A tag cut off
// before its ">" is dropped to the end of the text, and a lone ">" is ordinary text.
TEST(Markup, TitlesAndPreviewsLoseTheirTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"Q3 <b>plan", "Q3 plan"},
      {"Intro <a href=\"https://example.com", "Intro"},
      {"  <p>Budget review</p>  ", "Budget review"},
      {"plain text  ", "plain text  "},
      {"a > b", "a > b"},
      {"<p>x</p> y <br", "x y"},
  };
  for (const auto& [text, clean] : cases) EXPECT_EQ(models::search::strip_markup(text), clean) << text;
  // Items built through make get the same clean-up in both fields, so callers can hand in stored
  // text as it is.
  const auto hit = models::search::SearchResultItem::make(models::search::SearchEntityType::note, "n1", "Q3 <b>plan",
                                                          "<p>Budget</p>");
  EXPECT_EQ(hit.title, "Q3 plan");
  EXPECT_EQ(hit.preview, "Budget");
  // "<>" has no name inside and so is no tag: it stays, while the real tags around it go.
  EXPECT_EQ(remove_tags("<p>a</p><>b<i>"), "a<>b");
}

}  // namespace
}  // namespace zoral::services::search
