// The little text analysis behind the fake cloud service's answers: words, sentences, frequent
// words, hashed-word embeddings and the e-mail addresses a request holds. Deterministic and pure.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zoral::test::fake_text {

// Lower-cased words: runs of ASCII letters and digits and of non-ASCII bytes.
std::vector<std::string> words(std::string_view text);
// The first `count` blank-separated words as written, joined by single blanks.
std::string first_words(std::string_view text, std::size_t count);
// The first `count` sentences (ended by ". ", "! ", "? " or the text's end), joined by blanks.
std::string first_sentences(std::string_view text, std::size_t count);
// The most frequent words of three letters or more that are no common little words, most
// frequent first (ties: first met first), without those in `skip`.
std::vector<std::string> frequent_words(std::string_view text, std::size_t count,
                                        const std::vector<std::string>& skip = {});

// Each word hashed into one of `dimensions` buckets with a sign, then L2-normalised: texts that
// share most words are close, unrelated texts nearly orthogonal. All zeros for a text without words.
std::vector<double> hashed_embedding(std::string_view text, std::size_t dimensions);

// Every text of a JSON value (member keys included), joined by blanks.
std::string all_text(const nlohmann::ordered_json& value);
// The e-mail addresses in the texts of a JSON value, each once, in the order met.
std::vector<std::string> addresses_in(const nlohmann::ordered_json& value);

}  // namespace zoral::test::fake_text
