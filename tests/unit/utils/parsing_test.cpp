// Mention parser cases: editor elements, the HTML test, plain-text mentions, offsets in
// code points, broken markup and non-ASCII names. Pure function, no fixtures on disk.
#include "utils/parsing.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zoral::utils {

// Readable failures: gtest prints the fields instead of raw bytes.
void PrintTo(const Mention& m, std::ostream* os) {
  *os << "{name=\"" << m.name << "\", text=\"" << m.text << "\", " << m.start << ".." << m.end
      << ", person_id=" << (m.person_id ? "\"" + *m.person_id + "\"" : "none") << "}";
}

namespace {

struct Case {
  const char* label;
  std::string input;
  std::vector<Mention> expected;
};

Mention plain(std::string name, std::string text, std::size_t start, std::size_t end) {
  return {std::move(name), std::move(text), start, end, std::nullopt};
}

Mention editor(std::string id, std::string name, std::string text, std::size_t start, std::size_t end) {
  return {std::move(name), std::move(text), start, end, std::move(id)};
}

const std::string ADA = R"(<span class="mention" data-id="p1" data-label="Ada Lovelace">@Ada Lovelace</span>)";
const std::string ZOE = R"(<span class="mention" data-id="u1" data-label="Zoë">@Zoë</span>)";

const Case CASES[] = {
    // Editor elements
    {"EditorInParagraph", "<p>Met " + ADA + " today</p>", {editor("p1", "Ada Lovelace", ADA, 7, 88)}},
    {"EditorTwiceSamePerson", ADA + " and " + ADA,
     {editor("p1", "Ada Lovelace", ADA, 0, 81), editor("p1", "Ada Lovelace", ADA, 86, 167)}},
    {"EditorAfterNonAscii", "<p>Café ☕ " + ZOE + "</p>", {editor("u1", "Zoë", ZOE, 10, 73)}},
    {"EditorClassJoinedByHyphen", R"(<span class="mention-chip" data-id="7" data-label="Bo">@Bo</span>)",
     {editor("7", "Bo", R"(<span class="mention-chip" data-id="7" data-label="Bo">@Bo</span>)", 0, 65)}},
    {"EditorClassAmongOthersAndExtraAttributes",
     R"(<span title="t" class="chip mention x" data-type="person" data-id="9" data-label="Bo" contenteditable="false">@Bo</span>)",
     {editor("9", "Bo",
             R"(<span title="t" class="chip mention x" data-type="person" data-id="9" data-label="Bo" contenteditable="false">@Bo</span>)",
             0, 120)}},
    {"EditorRepeatedAttributesTakeLastIdAndLabel",
     R"(<span class="mention" data-id="1" class="chip" data-id="2" data-label="A" data-label="B">@B</span>)",
     {editor("2", "B",
             R"(<span class="mention" data-id="1" class="chip" data-id="2" data-label="A" data-label="B">@B</span>)",
             0, 98)}},
    {"EditorEmptyLabelAllowed", R"(<span class="mention" data-id="3" data-label="">@x</span>)",
     {editor("3", "", R"(<span class="mention" data-id="3" data-label="">@x</span>)", 0, 57)}},
    {"EditorWinsOverPlainMentions", "@bob " + ADA, {editor("p1", "Ada Lovelace", ADA, 5, 86)}},
    {"EditorClassLongerWordIsNoMention", R"(<span class="mentions" data-id="1" data-label="A">@A</span>)", {}},
    {"EditorClassPrefixedWordIsNoMention", R"(<span class="xmention" data-id="1" data-label="A">@A</span>)", {}},
    {"EditorAttributesOutOfOrder", R"(<span data-id="1" class="mention" data-label="A">@A</span>)", {}},
    {"EditorEmptyIdIsNoMention", R"(<span class="mention" data-id="" data-label="A">@A</span>)", {}},
    {"EditorContentWithoutAtSign", R"(<span class="mention" data-id="1" data-label="A">A</span>)", {}},
    {"EditorAttributeAfterTagEnd", R"(<span class="mention" data-id="1">data-label="A">@A</span>)", {}},

    // HTML holds no plain mentions
    {"HtmlEmailAddress", "<p>write to ada@example.com</p>", {}},
    {"HtmlAtSignInParagraph", "<p> @ada</p>", {}},
    {"HtmlSelfClosingLineBreak", "line<br/> @ada", {}},
    {"HtmlUpperCaseTagWithAttributes", "<P class=\"x\"> @ada", {}},
    {"HtmlHeadingAndLink", "<h3>x</h3> @ada <a href=\"/\">y</a>", {}},
    {"HtmlTagNameAtEndOfText", "@ada <p", {}},
    {"HtmlUnclosedTag", "<div @ada", {}},
    {"HtmlUnclosedEditorElement", R"(<span class="mention" data-id="1" data-label="A">@A)", {}},

    // Markup that is not HTML for this purpose
    {"BoldAndItalicArePlain", "<b>hi</b> @ada <i>x</i>", {plain("ada", "@ada", 10, 14)}},
    {"ClosingTagsArePlain", "</p> @ada", {plain("ada", "@ada", 5, 9)}},
    {"PreAndAbbrArePlain", "<pre> @ada <abbr>", {plain("ada", "@ada", 6, 10)}},
    {"LessThanSignIsPlain", "a < b @ada", {plain("ada", "@ada", 6, 10)}},

    // Where a plain mention may start
    {"AtStartOfText", "@ada hi", {plain("ada", "@ada", 0, 4)}},
    {"AfterBlank", "hi @ada", {plain("ada", "@ada", 3, 7)}},
    {"AfterLineBreak", "hi\n@ada", {plain("ada", "@ada", 3, 7)}},
    {"AfterNoBreakSpace", "x\u00a0@ada", {plain("ada", "@ada", 2, 6)}},
    {"AfterParenthesis", "(@ada)", {}},
    {"InsideEmailAddress", "ada@example.com", {}},
    {"DirectlyAfterAnotherMention", "@ada@bob", {plain("ada", "@ada", 0, 4)}},
    {"LoneAtSign", "@ x", {}},
    {"EmptyText", "", {}},

    // Bracket form
    {"BracketFirstAndLastName", "ask @[Ada Lovelace] now", {plain("Ada Lovelace", "@[Ada Lovelace]", 4, 19)}},
    {"BracketBlanksKept", "@[ Ada ]", {plain(" Ada ", "@[ Ada ]", 0, 8)}},
    {"BracketEmpty", "@[] x", {}},
    {"BracketTriedBeforeWord", "@[x @y]", {plain("x @y", "@[x @y]", 0, 7)}},
    {"BracketEndsAtFirstClose", "@[a]b]", {plain("a", "@[a]", 0, 4)}},
    {"BracketUnclosedThenWord", "@[unclosed @ada", {plain("ada", "@ada", 11, 15)}},

    // Word form and non-ASCII names
    {"WordStopsAtFullStop", "@ada.", {plain("ada", "@ada", 0, 4)}},
    {"WordDigitsAndUnderscore", "@r2_d2!", {plain("r2_d2", "@r2_d2", 0, 6)}},
    {"WordAccentedLetters", "@José, hi", {plain("José", "@José", 0, 5)}},
    {"NonAsciiOffsets", "Über @Søren and @[Пётр Ильич]",
     {plain("Søren", "@Søren", 5, 11), plain("Пётр Ильич", "@[Пётр Ильич]", 16, 29)}},
    {"CjkName", "日本語 @李", {plain("李", "@李", 4, 6)}},
    {"InvalidUtf8CountsOneCharacterPerByte", "\xff\xfe @ada", {plain("ada", "@ada", 3, 7)}},
};

class ParseMentions : public testing::TestWithParam<Case> {};

TEST_P(ParseMentions, FindsExpectedMentions) {
  EXPECT_EQ(parse_mentions(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseMentions, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace

}  // namespace zoral::utils
