// Sanitiser, extractor-HTML normalisation and leading-title removal.
#include "extractor/sanitizer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zoral::extractor {
namespace {

constexpr const char* kBase = "https://example.com/news/story.html";

struct SanitizeCase {
  const char* name;
  const char* html;
  const char* expected;
};

void PrintTo(const SanitizeCase& c, std::ostream* out) { *out << c.name; }

class SanitizeHtml : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeHtml, GivesExpectedHtml) { EXPECT_EQ(sanitize_html(GetParam().html, kBase), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeHtml,
    testing::Values(
        SanitizeCase{"empty", "", ""},
        SanitizeCase{"relative_src_made_absolute", R"(<p>a</p><img src="../img/a.png" alt="A">)",
                     R"(<p>a</p><img loading="lazy" src="https://example.com/img/a.png" alt="A">)"},
        SanitizeCase{"absolute_src_kept", R"(<img src="http://cdn.example.org/a.png">)",
                     R"(<img loading="lazy" src="http://cdn.example.org/a.png">)"},
        SanitizeCase{"single_quoted_empty_src_is_base", "<img src='' alt=x>",
                     R"(<img loading="lazy" src="https://example.com/news/story.html" alt="x">)"},
        SanitizeCase{"img_without_src_dropped", R"(<p>text<img alt="no source"></p>)", "<p>text</p>"},
        SanitizeCase{"data_src_kept", R"(<p>text<img src="data:image/png;base64,AAAA"></p>)",
                     R"(<p>text<img loading="lazy" src="data:image/png;base64,AAAA"></p>)"},
        SanitizeCase{"file_src_dropped", R"(<p>text<img src="file:///etc/passwd"></p>)", "<p>text</p>"},
        SanitizeCase{"own_loading_stays_behind", R"(<img src="/a.png" loading="eager">)",
                     R"(<img loading="lazy" src="https://example.com/a.png" loading="eager">)"},
        SanitizeCase{"one_cell_table_becomes_content", "<table><tr><td><p>only cell</p></td></tr></table>",
                     "<p>only cell</p>"},
        SanitizeCase{"one_cell_table_with_tbody", "<table>\n<tbody> <tr><td>cell</td></tr> </tbody>\n</table>", "cell"},
        SanitizeCase{"two_row_table_kept", "<table><tr><td>a</td></tr><tr><td>b</td></tr></table>",
                     "<table><tbody><tr><td>a</td></tr><tr><td>b</td></tr></tbody></table>"},
        SanitizeCase{"header_cell_table_kept", "<table><tr><th>h</th></tr></table>",
                     "<table><tbody><tr><th>h</th></tr></tbody></table>"},
        SanitizeCase{"script_and_style_dropped_with_content",
                     "<p>a<script>alert(1)</script></p><style>p{color:red}</style><noscript>no</noscript><p>b</p>",
                     "<p>a</p><p>b</p>"},
        SanitizeCase{"javascript_href_removed", R"h(<a href="javascript:alert(1)">x</a>)h", "<a>x</a>"},
        SanitizeCase{"obfuscated_javascript_href_removed", "<a href=\" JaVa\tScRiPt:alert(1)\">x</a>", "<a>x</a>"},
        SanitizeCase{"vbscript_and_data_hrefs_removed",
                     R"(<a href="vbscript:msgbox">x</a><a href="data:text/html,<b>">y</a>)", "<a>x</a><a>y</a>"},
        SanitizeCase{"mailto_and_relative_links_kept", R"(<a href="mailto:a@b.c">m</a><a href="/p?q=1#f">r</a>)",
                     R"(<a href="mailto:a@b.c">m</a><a href="/p?q=1#f">r</a>)"},
        SanitizeCase{"web_link_opens_apart", R"(<a title="t" target="_self" href="https://x.org/">x</a>)",
                     R"(<a href="https://x.org/" target="_blank" rel="noopener noreferrer" title="t">x</a>)"},
        SanitizeCase{
            "unknown_tags_unwrapped_attributes_dropped",
            R"h(<section id="s"><p class="c" onclick="evil()">keep <font color="red">text</font></p></section>)h",
            "<p>keep text</p>"},
        SanitizeCase{"class_kept_where_allowed", R"(<div class="note" style="x"><code class="cpp">int</code></div>)",
                     R"(<div class="note"><code class="cpp">int</code></div>)"},
        SanitizeCase{"empty_elements_removed", "<div> <p> &nbsp; </p><span></span></div><p>x</p><table> </table>",
                     "<p>x</p>"},
        SanitizeCase{"empty_cells_removed_up_to_table", "<p>x</p><table><tr><td> </td></tr></table>", "<p>x</p>"},
        SanitizeCase{"nbsp_cell_is_not_empty", "<table><tr><td>&nbsp;</td><td>&nbsp;</td></tr></table>",
                     "<table><tbody><tr><td>\u00a0</td><td>\u00a0</td></tr></tbody></table>"},
        SanitizeCase{"emptiness_cleared_in_at_most_five_passes",
                     "<div><div><div><div><div><div><p></p></div></div></div></div></div></div><p>x</p>",
                     "<div><div></div></div><p>x</p>"},
        SanitizeCase{"blank_lines_squeezed", "<p>a</p>\n \n\n\n<p>b</p>\n\n<p>c</p>",
                     "<p>a</p>\n\n<p>b</p>\n\n<p>c</p>"},
        SanitizeCase{"text_escaped", "<p>1 &lt; 2 &amp; &quot;q&quot;</p>", "<p>1 &lt; 2 &amp; \"q\"</p>"}),
    [](const testing::TestParamInfo<SanitizeCase>& info) { return std::string(info.param.name); });

TEST(SanitizeHtml, BaseAddressesNeverCarryCredentials) {
  EXPECT_EQ(sanitize_html(R"(<img src="a.png">)"), R"(<img loading="lazy" src="a.png">)");
  EXPECT_EQ(
      sanitize_html(R"(<img src="a.png"><img src=''>)", "https://u:pw@example.com/x/"),
      R"(<img loading="lazy" src="https://example.com/x/a.png"><img loading="lazy" src="https://example.com/x/">)");
}

TEST(NormalizeExtractorHtml, MapsWrapperRowsCellsAndGraphics) {
  EXPECT_EQ(normalize_extractor_html("<html><body>\n<table><row><cell>a</cell></row></table>"
                                     "<graphic src=\"x.png\" alt=\"g\"></graphic>\n</body></html>\n"),
            "<table><tr><td>a</td></tr></table><img src=\"x.png\" alt=\"g\">");
  EXPECT_EQ(normalize_extractor_html(R"(<row role="r"><cell>a</cell></row>)"), R"(<row role="r"><td>a</td></tr>)");
}

TEST(SanitizeHtml, RowWithAttributesIsRemovedTextKept) {
  EXPECT_EQ(sanitize_html(R"(<p>x</p><row role="r">text</row>)"), "<p>x</p>text");
}

struct TitleCase {
  const char* html;
  const char* title;
  const char* expected;
};

// The note editor's own markup stays in notes only: pages and imports never keep it.
TEST(SanitizeHtml, NoteEditorMarkupIsKeptForNotesOnly) {
  const std::string html =
      "<p>  Hi <span class=\"mention\" data-type=\"mention\" data-id=\"p1\" data-label=\"Ann\">@Ann</span></p>"
      "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><input type=\"checkbox\">"
      "Call</li></ul><p></p>";
  EXPECT_EQ(sanitize_html(html, {}, SanitizeProfile::note), html);
  const std::string article = sanitize_html(html, {}, SanitizeProfile::article);
  for (const char* kept : {"data-id", "data-type", "data-checked", "<input"})
    EXPECT_EQ(article.find(kept), std::string::npos) << kept;
}

TEST(StripLeadingTitle, RemovesOnlyARepeatedTitle) {
  const TitleCase cases[] = {
      {"<h1>Big News</h1>\n<p>body</p>", "Big News", "<p>body</p>"},
      {"  <H1 class=\"t\">Big <em>News</em>\n</H1><p>body</p>", "big news - The Daily", "  <p>body</p>"},
      {"<h1>The Daily: Big News Today</h1><p>body</p>", "Big News", "<p>body</p>"},
      {"<h1></h1><p>body</p>", "Anything", "<p>body</p>"},
      {"<h1>Other heading</h1><p>body</p>", "Big News", "<h1>Other heading</h1><p>body</p>"},
      {"<p>intro</p><h1>Big News</h1>", "Big News", "<p>intro</p><h1>Big News</h1>"},
      {"<h1>Big News</h1>", "", "<h1>Big News</h1>"},
  };
  for (const TitleCase& c : cases) EXPECT_EQ(strip_leading_title(c.html, c.title), c.expected) << c.html;
}

}  // namespace
}  // namespace zoral::extractor
