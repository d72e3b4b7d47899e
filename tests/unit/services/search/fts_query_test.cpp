// The FTS5 expression builders against a real FTS5 table with the indexes' tokenizer: what each
// user text becomes, and that FTS5 accepts it and finds what its words find.
#include "services/search/fts_query.hpp"

#include <gtest/gtest.h>

#include <set>

#include "database/connection.hpp"
#include "support/temp_dir.hpp"

namespace zoral::services::search {
namespace {

class FtsQueryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts from these six rows.
  void SetUp() override {
    db = database::open_connection(dir / "fts.db");
    // Rows 3 and 6 hold the same two words in different order, which tells a phrase from separate
    // words. The tokenizer folds case and accents, so "cafe" finds "Café". The prefix option
    // speeds up short prefix searches without changing what matches.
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

  // The expression is bound, so its quotes need no SQL escaping and only FTS5 parses it.
  std::set<std::int64_t> matches(const std::string& expression) {
    std::set<std::int64_t> rows;
    for (const auto& row : db->query("SELECT rowid FROM docs WHERE docs MATCH ?", {expression}))
      rows.insert(row["rowid"].as_int());
    return rows;
  }

  // Declared before db, so it is destroyed after it and the connection goes before its directory.
  test::TempDir dir;
  std::unique_ptr<database::Connection> db;
};

struct BuildCase {
  const char* text;
  const char* expression;
  std::set<std::int64_t> rows;
};

TEST_F(FtsQueryTest, AndExpressionQuotesEveryWordAndFindsWhatTheWordsFind) {
  // The last word becomes a prefix unless the text also holds a closed phrase. "C++" shrinks to
  // "C"* and finds changed, C++ and Café, hence rows 1, 2 and 4. A quote without a partner is
  // doubled and stays in its word.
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
      {"budget AND", "\"budget\" \"AND\"*", {1}},
      {"AND OR NOT", "\"AND\" \"OR\" \"NOT\"*", {}},
      {"NEAR(tips tricks)", "\"NEAR\" \"tips\" \"tricks\"*", {}},
      {"title:budget", "\"title\" \"budget\"*", {}},
      {"tips^ -tricks", "\"tips\" \"tricks\"*", {2}},
      {"a\"b", "\"a\"\"b\"*", {}},
      {"café", "\"café\"*", {4}},
      {"cafe BRÛL", "\"cafe\" \"BRÛL\"*", {4}},
      {"m", "\"m\"*", {3, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string expression = build_fts5_query(c.text);
    EXPECT_EQ(expression, c.expression);
    // An empty expression means the text held no words, so there is no MATCH to run.
    if (!expression.empty()) {
      EXPECT_EQ(matches(expression), c.rows);
    }
  }
}

TEST_F(FtsQueryTest, OrExpressionMakesPrefixesAndPhrasesOfTheTerms) {
  // Quoted operators are plain words here: "NOT"* is a prefix that finds "notes" in rows 3 and 6.
  // On a phrase the star applies to its last word, so "machine lear"* reaches "machine learning".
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

TEST(FtsEscape, ReplacesTheSyntaxCharactersAndCollapsesBlanks) {
  // Each syntax character becomes a blank before blanks are collapsed, so a*b gives two words, not
  // "ab". Double quotes are kept.
  EXPECT_EQ(escape_fts5_query("  a*b-c^(d).e:f+g  \t h \"i\" "), "a b c d e f g h \"i\"");
}

TEST(QueryTokens, QuotedRunsStayWholeOnlyWithAPartner) {
  // A quote opens a run only at the start of a token: the one inside x"y does not, so the blank
  // after it still splits.
  EXPECT_EQ(split_query_tokens("  type:note \"two words\" x\"y z\" \"open end"),
            (std::vector<std::string>{"type:note", "\"two words\"", "x\"y", "z\"", "\"open", "end"}));
}

}  // namespace
}  // namespace zoral::services::search
