// The two renderings of Granola's documents as one table of small documents, and a document
// nested far deeper than any real one.
#include "integrations/granola/prosemirror.hpp"

#include <gtest/gtest.h>

namespace zoral::test {
namespace {

using integrations::granola::prosemirror_to_html;
using integrations::granola::prosemirror_to_markdown;
using nlohmann::json;

// Each inner pair starts with a string, which makes the braces a JSON object. Without marks the
// key is still written, as an empty array.
json text(const std::string& value, json marks = json::array()) {
  return {{"type", "text"}, {"text", value}, {"marks", std::move(marks)}};
}

// Both `content` and `attrs` are written even when empty, so a node built here never lacks either
// key. The table's last case, a bare object, covers their absence.
json node(const std::string& type, json content = json::array(), json attrs = json::object()) {
  return {{"type", type}, {"content", std::move(content)}, {"attrs", std::move(attrs)}};
}

json doc(json content) { return node("doc", std::move(content)); }

struct ConversionCase {
  // Doubles as the suffix of the generated test's name, so it must be unique in the table and hold
  // just letters, digits and underscores.
  const char* name;
  json document;
  const char* html;
  const char* markdown;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConversionCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.name; }

class ProseMirrorConversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(ProseMirrorConversion, RendersBothForms) {
  const auto& c = GetParam();
  EXPECT_EQ(prosemirror_to_html(c.document), c.html);
  EXPECT_EQ(prosemirror_to_markdown(c.document), c.markdown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProseMirrorConversion,
    testing::Values(
        ConversionCase{"paragraph_escapes_markup", doc({node("paragraph", {text("a < b & \"c\" 'd'")})}),
                       "<p>a &lt; b &amp; &quot;c&quot; &#x27;d&#x27;</p>", "a < b & \"c\" 'd'\n\n"},
        ConversionCase{"heading_level_9_is_h6", doc({node("heading", {text("Big")}, {{"level", 9}})}),
                       "<h6>Big</h6>", "###### Big\n\n"},
        ConversionCase{"heading_without_level_is_h1", doc({node("heading", {text("T")})}), "<h1>T</h1>", "# T\n\n"},
        ConversionCase{"unknown_type_gives_its_children", doc({node("sparkle", {text("kept")})}), "kept", "kept"},
        ConversionCase{"bold_then_italic_nests_italic_outside",
                       doc({text("x", json::array({{{"type", "bold"}}, {{"type", "italic"}}}))}),
                       "<em><strong>x</strong></em>", "***x***"},
        ConversionCase{"safe_link_is_kept",
                       doc({text("site", json::array({{{"type", "link"}, {"attrs", {{"href", "https://a.example/?q=1&r=2"}}}}}))}),
                       "<a href=\"https://a.example/?q=1&amp;r=2\">site</a>", "[site](https://a.example/?q=1&r=2)"},
        ConversionCase{"javascript_link_loses_its_target",
                       doc({text("x", json::array({{{"type", "link"}, {"attrs", {{"href", "javascript:alert(1)"}}}}}))}),
                       "<a href=\"\">x</a>", "[x]()"},
        ConversionCase{"data_image_is_kept",
                       doc({node("image", json::array(), {{"src", "data:image/png;base64,AAAA"}, {"alt", "dot"}})}),
                       "<img src=\"data:image/png;base64,AAAA\" alt=\"dot\">", "![dot](data:image/png;base64,AAAA)\n\n"},
        ConversionCase{"script_image_loses_its_source",
                       doc({node("image", json::array(), {{"src", "javascript:alert(1)"}})}), "<img src=\"\" alt=\"\">",
                       "![]()\n\n"},
        ConversionCase{"list_items_are_trimmed",
                       doc({node("bulletList", {node("listItem", {node("paragraph", {text("one")})}),
                                                node("actionItem", {text("  todo ")})})}),
                       "<ul><li><p>one</p></li><li class=\"task-item\"><input type=\"checkbox\" disabled>   todo </li></ul>",
                       "- one\n- [ ] todo\n"},
        ConversionCase{"blockquote_quotes_each_line",
                       doc({node("blockquote", {node("paragraph", {text("a")}), node("paragraph", {text("b")})})}),
                       "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n> \n> b\n\n"},
        ConversionCase{"code_block_names_its_language",
                       doc({node("codeBlock", {text("x<1")}, {{"language", "c\"pp"}})}),
                       "<pre><code class=\"language-c&quot;pp\">x&lt;1</code></pre>", "```c\"pp\nx<1```\n\n"},
        ConversionCase{"mention_callout_and_breaks",
                       doc({node("mention", json::array(), {{"name", "Ada <3"}}), node("hardBreak"),
                            node("callout", {text("careful")}), node("horizontalRule")}),
                       "<span class=\"mention\">@Ada &lt;3</span><br><div class=\"callout\"><strong>Note:</strong> "
                       "careful</div><hr>",
                       "@Ada <3  \n> **Note:** careful\n\n---\n\n"},
        ConversionCase{"empty_and_absent_nodes", json::object(), "", ""}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

// `depth` wrappers around one text, each level moved into the next: built through initializer
// lists, every level would cost a pass through their element references, and building the
// document took most of the test's seconds under the sanitizers.
json nested_document(int depth) {
  json root = text("deep");
  // Builds from the inside out: i = 0 puts the text in a bulletList, i = 1 puts that in a
  // blockquote, and an even depth leaves a blockquote outermost.
  for (int i = 0; i < depth; ++i) {
    json wrapper = json::object();
    wrapper["type"] = i % 2 ? "blockquote" : "bulletList";
    wrapper["content"] = json::array();
    wrapper["content"].push_back(std::move(root));
    root = std::move(wrapper);
  }
  json content = json::array();
  // Copying a json value descends through its levels by recursion, so at this depth the move
  // spares the stack as well as time.
  content.push_back(std::move(root));
  return doc(std::move(content));
}

// A converter that called itself for each level would need at least 100,000 stack frames here.
// Returning from both calls is the main check; finding the innermost text shows that the depth was
// not cut short.
TEST(ProseMirrorDepth, AHundredThousandNestedNodesConvertWithTheirText) {
  const json root = nested_document(100000);
  const auto html = prosemirror_to_html(root);
  EXPECT_NE(html.find("deep"), std::string::npos);
  EXPECT_NE(prosemirror_to_markdown(root).find("deep"), std::string::npos);
}

}  // namespace
}  // namespace zoral::test
