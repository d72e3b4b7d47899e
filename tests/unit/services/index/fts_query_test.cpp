// The FTS5 expression builders against a real FTS5 table with the indexes' tokenizer: what each
// user text becomes, and that FTS5 accepts it and finds what its words find.
#include "services/index/fts_query.hpp"

#include <gtest/gtest.h>

#include <set>

#include "database/connection.hpp"
#include "support/temp_dir.hpp"

namespace zoral::services::index {
namespace {

// Checks the query builders twice over: first the exact expression, then the rows it finds among
// six short documents, so an expression that FTS5 reads differently than intended still fails. A
// BuildCase pairs a user text with both expectations. The AND tests hand their tables to
// expect_and_expressions, while the OR test has its own loop because that builder takes a list of
// terms. SetUp fills the table afresh for each test. The last two tests cover escaping and token
// splitting without a table.
struct BuildCase {
  const char* text;
  const char* expression;
  std::set<std::int64_t> rows;
};

class FtsQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = database::open_connection(dir / "fts.db");
    // This tokenizer folds case and strips accents, which is why `cafe BRÛL` finds row 4. The
    // prefix option adds indexes for prefixes of one to three characters, which serve starred
    // words.
    db->exec_script(
        "CREATE VIRTUAL TABLE docs USING fts5 (body, tokenize = 'unicode61 remove_diacritics 2', prefix = '1 2 3');"
        "INSERT INTO docs (rowid, body) VALUES"
        " (1, 'What''s new and changed in the budget'),"
        " (2, 'C++ tips and tricks'),"
        " (3, 'meeting notes for March'),"
        " (4, 'Café crème brûlée'),"
        " (5, 'machine learning basics'),"
        " (6, 'notes of the meeting');");
  }

  template <std::size_t N>
  void expect_and_expressions(const BuildCase (&cases)[N]) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      const std::string expression = build_fts5_query(c.text);
      EXPECT_EQ(expression, c.expression);
      // An empty expression is not run, so the rows of such a case are not compared.
      if (!expression.empty()) {
        EXPECT_EQ(matches(expression), c.rows);
      }
    }
  }

  std::set<std::int64_t> matches(const std::string& expression) {
    std::set<std::int64_t> rows;
    // The expression is bound, so its quotes need no SQL escaping. Collecting into a set makes the
    // order of the results irrelevant.
    for (const auto& row : db->query("SELECT rowid FROM docs WHERE docs MATCH ?", {expression}))
      rows.insert(row["rowid"].as_int());
    return rows;
  }

  test::TempDir dir;
  std::unique_ptr<database::Connection> db;
};

// Quoting makes FTS5 read a word as text instead of syntax, and a star on the last word makes it a
// prefix: `C++` becomes "C"* and finds `changed`, `C` and `Café`, rows 1, 2 and 4. Once the text
// holds a closed phrase no star is added, even to a later plain word such as `march`. A quote
// without a partner is kept and doubled inside its term.
TEST_F(FtsQueryTest, AndExpressionQuotesEveryWordAndFindsWhatTheWordsFind) {
  const BuildCase cases[] = {
      {"", "", {}},
      {"   ", "", {}},
      {"---", "", {}},
      {"\"", "", {}},
      {"?! ...", "", {}},
      {"budget", "\"budget\"*", {1}},
      {"meeting notes", "\"meeting\" \"notes\"*", {3, 6}},
      {"\"meeting notes\"", "\"meeting notes\"", {3}},
      {"\"meeting notes\" march", "\"meeting notes\" \"march\"", {3}},
      {"\"meeting notes", "\"\"\"meeting\" \"notes\"*", {3, 6}},
      {"what's new?", "\"what's\" \"new?\"*", {1}},
      {"C++", "\"C\"*", {1, 2, 4}},
      {"NEAR(tips tricks)", "\"NEAR\" \"tips\" \"tricks\"*", {}},
      {"title:budget", "\"title\" \"budget\"*", {}},
      {"tips^ -tricks", "\"tips\" \"tricks\"*", {2}},
      {"a\"b", "\"a\"\"b\"*", {}},
      {"café", "\"café\"*", {4}},
      {"cafe BRÛL", "\"cafe\" \"BRÛL\"*", {4}},
      {"m", "\"m\"*", {3, 5, 6}},
  };
  expect_and_expressions(cases);
}

// An operator needs a term on both sides, and of several in a row the first one counts, so `tips
// OR NOT march` joins with OR. Lower-case `and` is an ordinary word, which row 2 contains;
// `meeting or` finds nothing because no row has a word starting with `or`.
TEST_F(FtsQueryTest, UpperCaseOperatorsJoinTwoTermsAndAreDroppedElsewhere) {
  const BuildCase cases[] = {
      {"tips OR march", "\"tips\" OR \"march\"*", {2, 3}},
      {"meeting NOT march", "\"meeting\" NOT \"march\"*", {6}},
      {"budget AND", "\"budget\"*", {1}},
      {"OR tips", "\"tips\"*", {2}},
      {"tips OR OR march", "\"tips\" OR \"march\"*", {2, 3}},
      {"tips OR NOT march", "\"tips\" OR \"march\"*", {2, 3}},
      {"AND OR NOT", "", {}},
      {"tips and tricks", "\"tips\" \"and\" \"tricks\"*", {2}},
      {"meeting or", "\"meeting\" \"or\"*", {}},
      {"\"tips AND tricks\"", "\"tips AND tricks\"", {2}},
      {"tips OR --- march", "\"tips\" OR \"march\"*", {2, 3}},
  };
  expect_and_expressions(cases);
}

// Repeats are recognised without regard to case and the first spelling stays in place. The star
// goes to the last term that remains, so `notes NOTES meeting notes` ends in "meeting"*. A
// repeated term takes its operator with it.
TEST_F(FtsQueryTest, RepeatedTermsCountOnceAndLongQueriesKeepTheirFirstTerms) {
  const BuildCase cases[] = {
      {"notes NOTES meeting notes", "\"notes\" \"meeting\"*", {3, 6}},
      {"tips OR tips", "\"tips\"*", {2}},
      {"tips OR tips OR march", "\"tips\" OR \"march\"*", {2, 3}},
  };
  expect_and_expressions(cases);

  std::string repeated;
  for (int i = 0; i < 40000; ++i) repeated += "a ";
  EXPECT_EQ(build_fts5_query(repeated), "\"a\"*");

  std::string distinct, expected;
  for (int i = 0; i < 100; ++i) distinct += "w" + std::to_string(i) + " ";
  for (int i = 0; i < 64; ++i) expected += "\"w" + std::to_string(i) + "\" ";
  // Replaces the trailing blank left by the loop, so the text ends in "w63"*, the 64th and last
  // term kept.
  expected.back() = '*';
  EXPECT_EQ(build_fts5_query(distinct), expected);
  EXPECT_EQ(matches(build_fts5_query(distinct)), std::set<std::int64_t>{});

  // A hundred repeats of `bud` use up one place of the 64, which leaves 63 for t0 to t62.
  std::vector<std::string> terms(100, "bud");
  for (int i = 0; i < 100; ++i) terms.push_back("t" + std::to_string(i));
  const std::string or_expression = build_fts5_or_query(terms);
  EXPECT_TRUE(or_expression.starts_with("\"bud\"* OR \"t0\"* OR")) << or_expression;
  EXPECT_TRUE(or_expression.ends_with("OR \"t62\"*")) << or_expression;
}

TEST_F(FtsQueryTest, ControlCharactersSeparateWords) {
  // The explicit lengths keep the NUL bytes, at which a string built from the bare literal would
  // stop: `budget` plus NUL is 7. In `\x7ftricks` the hex escape ends at `t`; a following letter
  // from a to f would be swallowed by it.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("budget\0", 7), "\"budget\"*"},
      {std::string("tips\0tricks", 11), "\"tips\" \"tricks\"*"},
      {"tips\x01\x1f\x7ftricks", "\"tips\" \"tricks\"*"},
      {std::string("\"tips\0and tricks\"", 17), "\"tips and tricks\""},
  };
  for (const auto& [text, expression] : cases) {
    EXPECT_EQ(build_fts5_query(text), expression);
    EXPECT_FALSE(matches(expression).empty()) << expression;
  }
}

// Each term becomes one phrase whose last word is a prefix, so `machine lear` finds `machine
// learning`. Operator words are quoted like the others, and "NOT"* finds `notes` in rows 3 and 6.
TEST_F(FtsQueryTest, OrExpressionMakesPrefixesAndPhrasesOfTheTerms) {
  const struct {
    std::vector<std::string> terms;
    const char* expression;
    std::set<std::int64_t> rows;
  } cases[] = {
      {{}, "", {}},
      {{"---", "", "\""}, "", {}},
      {{"machine learning", "bud"}, "\"machine learning\"* OR \"bud\"*", {1, 5}},
      {{"machine lear"}, "\"machine lear\"*", {5}},
      {{"what's", "C++"}, "\"what's\"* OR \"C\"*", {1, 2, 4}},
      {{"OR", "NOT"}, "\"OR\"* OR \"NOT\"*", {3, 6}},
      {{"bud", "BUD", "bud"}, "\"bud\"*", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::string expression = build_fts5_or_query(c.terms);
    EXPECT_EQ(expression, c.expression);
    if (!expression.empty()) {
      EXPECT_EQ(matches(expression), c.rows);
    }
  }
}

// Syntax characters turn into blanks before runs of blanks shrink to one, so `c^(d).e` gives `c d
// e`. Double quotes are kept.
TEST(FtsEscape, ReplacesTheSyntaxCharactersAndCollapsesBlanks) {
  EXPECT_EQ(escape_fts5_query("  a*b-c^(d).e:f+g  \t h \"i\" "), "a b c d e f g h \"i\"");
}

// A quote opens a run only at the start of a token and only if a closing one follows. The quotes
// in `x"y z"` therefore stay inside their tokens, and `"open end` falls into two.
TEST(QueryTokens, QuotedRunsStayWholeOnlyWithAPartner) {
  EXPECT_EQ(split_query_tokens("  type:note \"two words\" x\"y z\" \"open end"),
            (std::vector<std::string>{"type:note", "\"two words\"", "x\"y", "z\"", "\"open", "end"}));
}

}  // namespace
}  // namespace zoral::services::index
