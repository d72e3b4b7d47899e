// The meeting note's HTML: Markdown lines, inline emphasis and escaping, the suggestion card, the
// user's part of a rewritten note, the layout, and mentions placed only in text.
#include "services/meetings/note_html.hpp"

#include <gtest/gtest.h>

namespace zoral::services::meetings {
namespace {

// One, two and three hashes give h3, h4 and h5; four are plain text. "-" and "*" items share one
// list, while a change to numbered items closes it and opens another. Underscores work inside
// words too, so my_file_name.txt gets an em element. HTML characters are escaped, so tags in the
// Markdown show up as text.
TEST(MarkdownToHtml, LinesBecomeTheirElements) {
  const struct {
    const char* markdown;
    const char* html;
  } cases[] = {
      {"", ""},
      {"# Title", "<h3>Title</h3>"},
      {"## Decisions", "<h4>Decisions</h4>"},
      {"### Small", "<h5>Small</h5>"},
      {"#### Four", "<p>#### Four</p>"},
      {"- one\n* two\n\n1. first\n2. second", "<ul><li>one</li><li>two</li></ul><ol><li>first</li><li>second</li></ol>"},
      {"- a\n1. b\ntext", "<ul><li>a</li></ul><ol><li>b</li></ol><p>text</p>"},
      {"  padded line  \r", "<p>padded line</p>"},
      {"**bold** and __strong__, *em* and _em_", "<p><strong>bold</strong> and <strong>strong</strong>, <em>em</em> and <em>em</em></p>"},
      {"see my_file_name.txt", "<p>see my<em>file</em>name.txt</p>"},
      {"a < b & c > d", "<p>a &lt; b &amp; c &gt; d</p>"},
      {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
  };
  // The Markdown is printed on failure, since the expected HTML alone does not tell which row it
  // was.
  for (const auto& [markdown, html] : cases) EXPECT_EQ(markdown_to_html(markdown), html) << markdown;
}

TEST(SuggestionCard, AttributesInOrderEscapedAndAscii) {
  // Holds quotes, angle brackets, an ampersand and a letter outside ASCII, so each kind of
  // escaping is needed once.
  const NoteCard card{"s-1", "task", {{"text", "Send \"deck\" <today> & caf\u00e9"}}, 85};
  EXPECT_EQ(suggestion_card(card, "m-1"),
            "<div data-type=\"meeting-suggestion\" data-suggestion-id=\"s-1\" data-meeting-id=\"m-1\""
            " data-suggestion-type=\"task\" data-content=\"{&quot;text&quot;: &quot;Send \\&quot;deck\\&quot;"
            " &lt;today&gt; &amp; caf\\u00e9&quot;}\" data-confidence=\"85\" data-status=\"pending\""
            " class=\"meeting-suggestion-block\"></div>");
}

// The notes sent with the job come first and the current text of the note second. A source counts
// as empty if it is a placeholder or has tags without text. A current text that went through the
// layout before is cut at the rule above its first generated heading, otherwise each rewrite would
// take the old minutes for the user's own words.
TEST(UserNotesPart, FirstSourceWithRealText) {
  const struct {
    const char* what;
    std::optional<std::string> job_notes;
    std::string current;
    std::string expected;
  } cases[] = {
      {"request notes win", " <p>Agenda</p> ", "<p>old</p>", "<p>Agenda</p>"},
      {"in-progress notes count as empty", "<p>Meeting in progress...</p>", " <p>Mine</p> ", "<p>Mine</p>"},
      {"placeholder current text", std::nullopt, "<h2>Meeting Summary</h2><p>x</p>", ""},
      {"empty paragraph", std::nullopt, "<p></p>", ""},
      {"tags only", std::nullopt, "<p><br></p>", ""},
      {"earlier layout is cut off", std::nullopt,
       "<p>Mine</p><hr/><p><strong>Suggested Actions</strong> <span class=\"suggestion-count\">(1 task)</span></p>"
       "<div></div><hr/><p><strong>Meeting Minutes</strong></p><p>old minutes</p>",
       "<p>Mine</p>"},
      {"earlier layout without actions", std::nullopt, "<p>Mine</p><hr/><p><strong>Meeting Minutes</strong></p><p>m</p>",
       "<p>Mine</p>"},
  };
  // The label is printed on failure, as several rows share the same expected text.
  for (const auto& test : cases) EXPECT_EQ(user_notes_part(test.job_notes, test.current), test.expected) << test.what;
}

TEST(BuildNoteText, LayoutCountsAndMinutesHeading) {
  // Two tasks around one event: the count goes by type, so the cards need not be sorted, and one
  // of a kind gets the singular.
  const std::vector<NoteCard> cards = {{"a", "task", nlohmann::json::object(), 85},
                                       {"b", "calendar_event", nlohmann::json::object(), 60},
                                       {"c", "task", nlohmann::json::object(), 60}};
  const auto text = build_note_text("<p>Mine</p>", cards, "m", "Plain minutes");
  // rfind with position 0 tries the very start alone, so a result of 0u means that the text begins
  // with this.
  EXPECT_EQ(text.rfind("<p>Mine</p><hr/><p><strong>Suggested Actions</strong> <span class=\"suggestion-count\">"
                       "(2 tasks, 1 event)</span></p><div",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("</div><hr/><p><strong>Meeting Minutes</strong></p><p>Plain minutes</p>"), std::string::npos);
  // With neither notes nor cards the minutes stand alone, without a rule or a heading of the
  // layout before them.
  EXPECT_EQ(build_note_text("", {}, "m", "## Summary\ntext"), "<h4>Summary</h4><p>text</p>");
  EXPECT_EQ(build_note_text("", {}, "m", "Our meeting minutes"), "<p>Our meeting minutes</p>");
  // A card of a type that is not counted still brings the section with it, so the brackets stay
  // empty.
  EXPECT_NE(build_note_text("", {{"x", "other", nlohmann::json::object(), 50}}, "m", "m")
                .find("<span class=\"suggestion-count\">()</span>"),
            std::string::npos);
}

TEST(InsertMentions, FirstTextOccurrenceOfEachNameOnly) {
  // Two names of one person, the full one containing the short one. Each is linked once, so the
  // same id can appear twice in the result.
  const std::vector<MentionName> names = {{"Ada Mary Lovelace", "Ada", "p1"}, {"Ada", "Ada", "p1"}};
  // The places that must stay as they are: the name inside an attribute, the name inside an
  // existing mention, and Adam, which merely begins with Ada.
  const std::string html =
      "<div data-content=\"Ada Mary Lovelace\"></div><p><span class=\"mention\" data-type=\"mention\" data-id=\"p0\""
      " data-label=\"Ada\">@Ada</span> Ada Mary Lovelace said Adam and Ada agreed; Ada Mary Lovelace again.</p>";
  const std::string span = "<span class=\"mention\" data-type=\"mention\" data-id=\"p1\" data-label=\"Ada\">@Ada</span>";
  // The first full name becomes one mention showing the label @Ada, and the short name then takes
  // the next separate Ada. The last full name is left, even though both names would fit there.
  EXPECT_EQ(insert_mentions(html, names),
            "<div data-content=\"Ada Mary Lovelace\"></div><p><span class=\"mention\" data-type=\"mention\""
            " data-id=\"p0\" data-label=\"Ada\">@Ada</span> " +
                span + " said Adam and " + span + " agreed; Ada Mary Lovelace again.</p>");
}

TEST(InsertMentions, EscapedTextAndHostileNames) {
  // The name is compared with the text as it reads, so "Tom & Jerry" finds Tom &amp; Jerry. The
  // quote in the id is escaped, or it would end the attribute early.
  EXPECT_EQ(insert_mentions("<p>Tom &amp; Jerry</p>", {{"Tom & Jerry", "Tom", "p\"1"}}),
            "<p><span class=\"mention\" data-type=\"mention\" data-id=\"p&quot;1\" data-label=\"Tom\">@Tom</span></p>");
  EXPECT_EQ(insert_mentions("<p>nobody here</p>", {{"Ada", "Ada", "p"}}), "<p>nobody here</p>");
  // Too deep to touch, also where each start tag is followed by an end tag that closes nothing.
  for (const std::string piece : {"<div>", "<div></b>"}) {
    std::string deep;
    // Neither piece closes a div, so the name ends up 600 levels deep in both texts. A counter
    // lowered by each end tag would reach no more than 1 for the second piece and miss the depth.
    for (int i = 0; i < 600; ++i) deep += piece;
    deep += "Ada";
    // The text comes back unchanged, although the name stands in it and would be linked at a
    // smaller depth.
    EXPECT_EQ(insert_mentions(deep, {{"Ada", "Ada", "p"}}), deep) << piece;
  }
}

}  // namespace
}  // namespace zoral::services::meetings
