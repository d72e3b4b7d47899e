// FTS5 match expressions from user text: the one place that builds MATCH text. Every word
// becomes an FTS5 string, so user punctuation and upper-case words are never FTS5 syntax;
// the only operators and prefix stars are the ones placed here. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zoral::services::search {

// Query text cut into tokens, left to right: a token that begins with a double quote with a
// partner later runs to and including that partner (blanks included); any other token is a run
// of non-blank characters, in which a double quote is an ordinary character.
std::vector<std::string> split_query_tokens(std::string_view text);

// Each of * - ^ ( ) . : + replaced by a blank, runs of white space collapsed, ends trimmed.
std::string escape_fts5_query(std::string_view text);

// Every word required (FTS5's implicit AND), the last one as a prefix; quoted phrases stay
// phrases, and a text holding one gets no prefix star. "" when no word is left: no expression.
std::string build_fts5_query(std::string_view text);

// Any of the terms: a one-word term as a prefix, a term of several words as a phrase whose last
// word is a prefix, joined by OR. "" when no term has a word.
std::string build_fts5_or_query(const std::vector<std::string>& terms);

}  // namespace zoral::services::search
