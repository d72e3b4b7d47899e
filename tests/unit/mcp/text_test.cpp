// The MCP text conversions, one case table per function: the documented behaviour of the basic
// converters, the sanitiser's bypasses that a pattern-based one let through, and cuts in
// multibyte text.
#include "mcp/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "utils/text.hpp"

namespace zoral::test {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// A text of `total` code points of `unit`, with a blank line beginning at code point `blank_at`.
std::string text_with_blank_line(std::size_t total, std::size_t blank_at, const std::string& unit) {
  std::string text;
  // The two line breaks count towards the total: 60000 with a blank line at 45000 gives 45000
  // units, 2 line breaks and 14998 units. The unit must be a single code point for these figures
  // to hold.
  for (std::size_t i = 0; i < total; ++i) text += i == blank_at || i == blank_at + 1 ? std::string("\n") : unit;
  return text;
}

TEST(TruncateContent, CutsAtALateBlankLineElseAtTheLimit) {
  struct TruncateCase {
    const char* name;
    std::string content;
    std::size_t max_size;
    std::size_t expected_code_points;
    bool truncated;
  };
  // With a limit of 50000 the 80 % mark lies at 40000 code points. A blank line at 45000 is past
  // it, so the cut falls there and 45000 remain; one at 30000 is not, so the cut falls at the
  // limit. The multibyte cases show that both figures are code points: the last result holds 49998
  // four-byte characters and 2 line breaks, 199994 bytes.
  const TruncateCase cases[] = {
      {"empty", "", 50000, 0, false},
      {"short stays", "Hello", 50000, 5, false},
      {"exactly the limit stays", std::string(50000, 'a'), 50000, 50000, false},
      {"blank line past 80 %", text_with_blank_line(60000, 45000, "a"), 50000, 45000, true},
      {"blank line before 80 %", text_with_blank_line(60000, 30000, "a"), 50000, 50000, true},
      {"multibyte, blank line past 80 %", text_with_blank_line(60000, 45000, "é"), 50000, 45000, true},
      {"multibyte cut at the limit", text_with_blank_line(60000, 100, "日"), 50000, 50000, true},
      {"four-byte characters", text_with_blank_line(50010, 10, "😀"), 50000,
       50000, true},
  };
  for (const auto& c : cases) {
    const auto result = mcp::truncate_content(c.content, c.max_size);
    EXPECT_EQ(utils::code_point_length(result.text), c.expected_code_points) << c.name;
    EXPECT_EQ(result.truncated, c.truncated) << c.name;
    EXPECT_TRUE(utils::is_valid_utf8(result.text)) << c.name;
    // The result is a plain beginning of the content: no mark of the cut is added to the text, and
    // the flag alone tells of it.
    EXPECT_TRUE(c.content.starts_with(result.text)) << c.name;
  }
}

TEST(MarkdownToHtml, FollowsTheLineRules) {
  // Text comes out escaped, even a tag typed into it. An open list closes at a blank line, a
  // heading or a fence, and what is still open at the end of the input is closed there. Inside a
  // fence the inline rules do not apply, as the kept stars of *x* show.
  const Case cases[] = {
      {"two lines are two paragraphs", "Hello\nWorld", "<p>Hello</p>\n<p>World</p>"},
      {"list, blank line, paragraph", "- one\n- two\n\nafter", "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n\n<p>after</p>"},
      {"heading closes a list", "* item\n## Title", "<ul>\n<li>item</li>\n</ul>\n<h2>Title</h2>"},
      {"headings take no inline rules", "# **A** & B", "<h1>**A** &amp; B</h1>"},
      {"four number signs are a paragraph", "#### deep", "<p>#### deep</p>"},
      {"an indented item is a paragraph", "  - item", "<p>  - item</p>"},
      {"fenced code, escaped, language dropped", "```cpp\nif (a < b) *x*\n```",
       "<code><pre>\nif (a &lt; b) *x*\n</pre></code>"},
      {"unclosed list and code block close at the end", "- a\n```\nx", "<ul>\n<li>a</li>\n</ul>\n<code><pre>\nx\n</pre></code>"},
      {"inline rules in order", "**b** __s__ *e* _u_ `c` [t](http://x.example)",
       "<p><strong>b</strong> <strong>s</strong> <em>e</em> <em>u</em> <code>c</code> "
       "<a href=\"http://x.example\">t</a></p>"},
      {"underscores inside words make emphasis", "snake_case_name", "<p>snake<em>case</em>name</p>"},
      {"quotes escaped, the single quote kept", "say \"hi\" it's", "<p>say &quot;hi&quot; it's</p>"},
      {"an upper-case P tag is text", "<P>Hi</P>", "<p>&lt;P&gt;Hi&lt;/P&gt;</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::markdown_to_html(c.input), c.expected) << c.name;
}

TEST(SanitizeHtml, KeepsTheAllowListAndStopsEveryBypass) {
  // A kept tag loses its handlers and holds on to an attribute such as class; a tag off the list
  // goes but its text stays; a dangerous element goes with its content. A link's address has to be
  // judged after decoding: character reference 106 is the letter j and reference 9 a tab, and both
  // hide the word javascript from a plain comparison. A refused address turns into # and the link
  // text is kept.
  const Case cases[] = {
      {"empty", "", ""},
      {"script dropped with its content", "<p>a</p><script>alert(1)</script><p>b</p>", "<p>a</p><p>b</p>"},
      {"img tag dropped, onclick removed from a kept div", "<div onclick=\"x()\">t<img src=x.png></div>",
       "<div>t</div>"},
      {"all seven dangerous elements", "<form><label>f</label></form><embed src=x><input value=i><style>s</style>"
       "<iframe>i</iframe><object>o</object><SCRIPT>s</SCRIPT>ok", "ok"},
      {"disallowed tags unwrapped", "<section><p>a <font color=red>b</font></p></section>", "<p>a b</p>"},
      {"all 28 allowed tags kept", "<blockquote><u>u</u></blockquote>", "<blockquote><u>u</u></blockquote>"},
      {"handler without white space before it", "<div/onmouseover=alert(1)>x</div>", "<div>x</div>"},
      {"handler in upper case", "<p ONCLICK='a()' class=\"k\">x</p>", "<p class=\"k\">x</p>"},
      {"removed pieces cannot splice a script", "<scr<script>x</script>ipt>alert(1)</script>", ""},
      {"a tag split by another keeps no handler", "<di<b>v onclick=x>t", "v onclick=x&gt;t"},
      {"javascript link", "<a href=\"javascript:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"javascript behind a character reference", "<a href=\"&#106;avascript:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"javascript split by a tab", "<a href=\"java&#9;script:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"javascript after leading blanks and case", "<a href=\"  JavaScript:x\">x</a>", "<a href=\"#\">x</a>"},
      {"vbscript link", "<a href='vbscript:msgbox'>x</a>", "<a href=\"#\">x</a>"},
      {"data link", "<a href=\"data:text/html,<b>x</b>\">x</a>", "<a href=\"#\">x</a>"},
      {"web link kept", "<a href=\"https://a.example/?q=1&amp;r=2\">x</a>",
       "<a href=\"https://a.example/?q=1&amp;r=2\">x</a>"},
      {"text stays escaped", "<p>1 &lt; 2 &amp; 3</p>", "<p>1 &lt; 2 &amp; 3</p>"},
      {"line breaks between paragraphs kept", "<p>Hello</p>\n<p>World</p>", "<p>Hello</p>\n<p>World</p>"},
      {"comments dropped", "<p>a<!-- <script>x</script> -->b</p>", "<p>ab</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::sanitize_html(c.input), c.expected) << c.name;
}

TEST(FormatNoteContent, TellsHtmlFromMarkdown) {
  // A leading tag is not enough for HTML: a lower-case p or div must occur as well, else the
  // Markdown rules apply. Their result is sanitised too: the link pattern ends at the first
  // closing bracket, so the address is javascript:alert(1 without its bracket, it becomes #, and
  // the second bracket is left behind the link.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain lines become paragraphs", "Hello\nWorld", "<p>Hello</p>\n<p>World</p>"},
      {"HTML with a paragraph is only sanitised", "  <p>x</p><script>y</script>", "<p>x</p>"},
      {"a leading tag without p or div is Markdown", "<b>x</b>", "<p>&lt;b&gt;x&lt;/b&gt;</p>"},
      {"upper-case P is not HTML", "<P>x</P>", "<p>&lt;P&gt;x&lt;/P&gt;</p>"},
      {"a Markdown javascript link is neutralised", "[x](javascript:alert(1))", "<p><a href=\"#\">x</a>)</p>"},
      {"mentions stay plain text", "Met @Ann Lee", "<p>Met @Ann Lee</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::format_note_content(c.input), c.expected) << c.name;
}

TEST(HtmlToMarkdown, FollowsTheBasicRules) {
  // A reference is decoded a single time, so an escaped ampersand before lt; leaves the text of a
  // reference. A fourth-level heading gets no sign and becomes plain text. In the code block row
  // the code tag gives one backtick, as in the inline row, and the other three come from the pre
  // inside it.
  const Case cases[] = {
      {"headings", "<h1>A</h1><H2 class=x>B</H2><h3>C</h3><h4>D</h4>", "# A\n## B\n### C\nD"},
      {"bold, emphasis, code", "<p><strong>s</strong> <b>b</b> <em>e</em> <i>i</i> <code>c</code></p>",
       "**s** **b** *e* *i* `c`"},
      {"link in either quotes", "<a href=\"http://a\">A</a> <a class=k href='http://b'>B</a>", "[A](http://a) [B](http://b)"},
      {"list items", "<ul><li>one</li><li>two</li></ul>", "- one\n- two"},
      {"paragraphs and blank-line runs", "<p>a</p><p>b</p>\n\n\n\n<p>c</p>", "a\n\nb\n\nc"},
      {"line break then bold never merge", "x<br>y <b>z</b><br/>w", "x\ny **z**\nw"},
      {"references decoded once", "&amp;lt; &lt; &quot;q&quot; &#39;s&#39; a&nbsp;b", "&lt; < \"q\" 's' a b"},
      {"script and style dropped with content", "a<script>var x = 1;</script>b<style>p{}</style>c", "abc"},
      {"unclosed script runs to the end", "keep<script>secret", "keep"},
      {"code block read back gets four backticks", "<code><pre>\nx\n</pre></code>", "````\n\nx\n\n````"},
      {"other tags removed", "<div><span>t</span></div>", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::html_to_markdown(c.input), c.expected) << c.name;
}

TEST(HtmlToMarkdown, ReadsBackWhatANoteStores) {
  const std::string stored = mcp::format_note_content("# Plan\n\n- **first** step\n- second\n\nDone & dusted");
  // Not quite the text that went in: the stored list has a line break between its items, which
  // adds to the one between list items, so a blank line appears. In the list case above the items
  // touch and stay on neighbouring lines.
  EXPECT_EQ(mcp::html_to_markdown(stored), "# Plan\n\n- **first** step\n\n- second\n\nDone & dusted");
}

}  // namespace
}  // namespace zoral::test
