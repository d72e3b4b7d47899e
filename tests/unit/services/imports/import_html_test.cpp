// Cleaning imported HTML as one table: the export shapes the importers meet, hostile markup that
// must not survive into the shell's web view, and the title and white-space steps.
#include "services/imports/import_html.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zoral::services::imports {
namespace {

// Feeds each table row's HTML and title to sanitize_import_html and compares the result with the
// expected text, character for character, so attribute order, quoting and leftover spaces count.
// Every row becomes a test of its own, and a new case needs no more than a new row. The title and
// white-space functions are also called directly in plain tests further down, with inputs that
// would be awkward in the table. The tests share no state and can run in any order.
struct CleanCase {
  // Becomes the last part of the GoogleTest name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  const char* html;
  const char* title;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CleanCase. Without it a failing row would be printed as the raw bytes of four pointers.
void PrintTo(const CleanCase& c, std::ostream* out) { *out << c.name; }

class SanitizeImportHtml : public testing::TestWithParam<CleanCase> {};

TEST_P(SanitizeImportHtml, GivesExpectedHtml) {
  EXPECT_EQ(sanitize_import_html(GetParam().html, GetParam().title), GetParam().expected);
}

// With the title "Plan", the head goes with its style and title text, the first paragraph goes as
// the repeated title, and the paragraph holding an empty span goes as blank. Unwrapping font and
// span must keep the single space between the two spans, or "Second line" would become
// "Secondline".
constexpr const char* kDocsExport =
    R"(<html><head><meta content="text/html; charset=UTF-8" http-equiv="content-type">)"
    R"(<style type="text/css">.c1{color:#000}</style><title>Plan</title></head>)"
    R"(<body class="c4 doc-content"><p class="c2 title" id="h.t"><span class="c1">Plan</span></p>)"
    R"(<p class="c2"><span class="c1" style="font-weight:700" data-sheets-value="1">First</span></p>)"
    R"(<p class="c2 c3"><span class="c1"></span></p>)"
    R"(<p class="c2"><span class="c1"><font color="red">Second</font></span> <span class="c1">line</span></p>)"
    R"(<ul class="lst"><li class="c5" id="x"><span>item</span></li></ul></body></html>)";

// What is removed differs by tag. A link with a refused address stays as a bare a tag, but an
// image with one goes entirely. Form, button, svg and math lose their tags and keep their text, so
// the form row ends as "PaySend", while script and style lose their content too. Addresses are
// judged after decoding: "jav&#x61;script&colon;" reads as "javascript:", and neither letter case
// nor a tab or line break inside the scheme may hide it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeImportHtml,
    testing::Values(
        CleanCase{"empty", "", "", ""},
        CleanCase{"docs_export_keeps_only_the_body_structure", kDocsExport, "Plan",
                  "<p>First</p><p>Second line</p><ul><li>item</li></ul>"},
        CleanCase{"apple_notes_body", "<div><b>Groceries</b></div><div>Milk</div><div><br></div><div>Eggs</div>",
                  "groceries", "<div>Milk</div><div>Eggs</div>"},
        // Hostile input: nothing that runs script, frames or posts forms survives.
        CleanCase{"unquoted_event_handler", "<p><img src=x onerror=alert(1)>text</p>", "",
                  R"(<p><img loading="lazy" src="x">text</p>)"},
        CleanCase{"unquoted_script_href", "<p><a href=javascript:alert(1)>go</a></p>", "", "<p><a>go</a></p>"},
        CleanCase{"mixed_case_script_href", R"h(<p><a HREF="JaVaScRiPt:alert(1)">go</a></p>)h", "", "<p><a>go</a></p>"},
        CleanCase{"entity_encoded_script_href", R"h(<p><a href="jav&#x61;script&colon;alert(1)">go</a></p>)h", "",
                  "<p><a>go</a></p>"},
        CleanCase{"space_padded_script_href", "<p><a href=\" \tjava\nscript:alert(1)\">go</a></p>", "",
                  "<p><a>go</a></p>"},
        CleanCase{"script_src_on_image", R"h(<p><img src="javascript:alert(1)">x</p>)h", "", "<p>x</p>"},
        CleanCase{"data_link", R"(<p><a href="data:text/html;base64,PHNjcmlwdD4=">go</a></p>)", "",
                  "<p><a>go</a></p>"},
        CleanCase{"iframe_object_embed", R"(<p>a<iframe src="https://evil.example"></iframe><object data="x"></object><embed src="y">b</p>)",
                  "", "<p>ab</p>"},
        CleanCase{"svg_and_math", R"h(<p>a<svg onload="alert(1)"><script>alert(2)</script></svg><math><mi>x</mi></math>b</p>)h",
                  "", "<p>axb</p>"},
        CleanCase{"form", R"(<form action="https://evil.example"><p>Pay<input name="card"><button>Send</button></p></form>)",
                  "", "<p>PaySend</p>"},
        CleanCase{"script_and_style_blocks", "<p>a</p><script>alert(1)</script><style>p{}</style><p>b</p>", "",
                  "<p>a</p><p>b</p>"},
        CleanCase{"no_style_class_id_or_data_attributes",
                  R"(<div id="d" class="c" style="x" data-a-b="1"><span style="color:red">red</span></div>)", "",
                  "<div>red</div>"},
        // The title forms.
        CleanCase{"title_heading_closing_level_differs", "<h1>Trip</h2><p>Day one</p>", "Trip", "<p>Day one</p>"},
        CleanCase{"title_paragraph", "<p>Trip</p><p>Day one</p>", "  Trip  ", "<p>Day one</p>"},
        CleanCase{"bare_title_with_line_break", "Trip<br>Day one", "trip", "Day one"},
        CleanCase{"bare_title_must_be_a_whole_word", "Shopping list<br>milk", "Shop", "Shopping list<br>milk"},
        CleanCase{"title_with_ampersand", "<p>Ben &amp; Jerry</p><p>ice</p>", "Ben & Jerry", "<p>ice</p>"},
        CleanCase{"title_not_leading_stays", "<p>Intro</p><p>Trip</p>", "Trip", "<p>Intro</p><p>Trip</p>"},
        // White space.
        CleanCase{"five_line_breaks_become_two", "a<br><br/><br /><br><br>b", "", "a<br><br>b"},
        CleanCase{"paragraph_of_one_line_break_goes", "<p>a</p><p><br></p><p>b</p>", "", "<p>a</p><p>b</p>"},
        CleanCase{"space_runs_and_blank_lines", "<p>a   b</p>\n\n\n\n<p>c</p>", "", "<p>a b</p><p>c</p>"}),
    [](const testing::TestParamInfo<CleanCase>& info) { return std::string(info.param.name); });

TEST(StripExcessWhitespace, TrimsEveryLineAndKeepsTwoLineEnds) {
  // Four line ends shrink to two, which leaves one blank line between the words, and the spaces go
  // from both sides of each line.
  EXPECT_EQ(strip_excess_whitespace("  one  \n\n\n\n  two  "), "one\n\ntwo");
  EXPECT_EQ(strip_excess_whitespace(""), "");
}

TEST(StripTitleFromBody, DivWithTheTitleInInlineTags) {
  // The match ignores letter case, the b and i tags and the spaces around them. The space after
  // the closing div goes as well, so the rest starts at its own tag.
  EXPECT_EQ(strip_title_from_body("<div> <b><i>WEEKLY</i></b> </div> <div>rest</div>", "Weekly"), "<div>rest</div>");
  // An empty title must match nothing, or the first block would be lost from notes that have no
  // title.
  EXPECT_EQ(strip_title_from_body("<div>rest</div>", ""), "<div>rest</div>");
}

// A title is no pattern: its own pattern characters, any letter case and a title too long for a
// pattern to compile all lead the body as typed.
TEST(StripTitleFromBody, TitlesAreComparedAsText) {
  // Two mebibytes of one letter, used three ways: as a whole paragraph, as bare text before a
  // space, and before one more x. In the last the title is just the start of a longer word, so the
  // body must stay untouched.
  const std::string long_title(2 * 1024 * 1024, 'x');
  // The title "a+B (C)?" removes the heading that spells those same characters, while "a?b" must
  // leave "a.b" alone. The accented row needs case folding beyond ASCII and gets by with tags that
  // are never closed. In the "<a>" row the title equals the escaped text, not the real a tag in
  // front of it.
  const struct {
    std::string html, title, stripped;
  } cases[] = {
      {"<h2>a+b (c)?</h2><p>rest</p>", "a+B (C)?", "<p>rest</p>"},
      {"<p>a.b</p><p>rest</p>", "a?b", "<p>a.b</p><p>rest</p>"},
      {"<div><a><b>\u00c9t\u00e9 <i></b></div>rest", "\u00e9T\u00c9", "rest"},
      {"<div><a>&lt;a&gt;</a></div>rest", "<a>", "rest"},
      {"<p>" + long_title + "</p><p>rest</p>", long_title, "<p>rest</p>"},
      {long_title + " rest", long_title, "rest"},
      {long_title + "x rest", long_title, long_title + "x rest"},
  };
  // The label is cut to 20 characters because some titles are two mebibytes long.
  for (const auto& c : cases) EXPECT_EQ(strip_title_from_body(c.html, c.title), c.stripped) << c.title.substr(0, 20);
}

}  // namespace
}  // namespace zoral::services::imports
