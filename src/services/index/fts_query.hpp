// FTS5 match expressions from user text: the one place that builds MATCH text. Every word
// becomes an FTS5 string, so user punctuation is never FTS5 syntax; the only operators and
// prefix stars are the ones placed here. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zoral::services::index {

// A query keeps its first this many distinct terms; the rest are dropped, so a query of any
// length costs FTS5 a bounded amount of work.
inline constexpr std::size_t kMaxQueryTerms = 64;

// Query text cut into tokens, left to right: a token that begins with a double quote with a
// partner later runs to and including that partner (blanks included); any other token is a run
// of non-blank characters, in which a double quote is an ordinary character.
std::vector<std::string> split_query_tokens(std::string_view text);

// Each of * - ^ ( ) . : + and each control character replaced by a blank, runs of white space
// collapsed, ends trimmed.
std::string escape_fts5_query(std::string_view text);

// Every word required (FTS5's implicit AND), the last one as a prefix; quoted phrases stay
// phrases, and a text holding one gets no prefix star. Upper-case AND, OR and NOT typed between
// two words join them as operators. Repeated words count once, and only the first
// kMaxQueryTerms are kept. "" when no word is left: no expression.
std::string build_fts5_query(std::string_view text);

// Any of the terms: a one-word term as a prefix, a term of several words as a phrase whose last
// word is a prefix, joined by OR; repeats and terms past kMaxQueryTerms dropped. "" when no
// term has a word.
std::string build_fts5_or_query(const std::vector<std::string>& terms);

// Any of the phrases, each matched as a whole (no prefix), joined by OR; a double quote inside a
// phrase is part of it. "" when no phrase has a word.
std::string build_fts5_phrases_query(const std::vector<std::string>& phrases);

}  // namespace zoral::services::index
