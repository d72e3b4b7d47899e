// Text analysis of the fake cloud service.
#include "fakes/fake_cloud_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>
#include <unordered_map>

namespace zoral::test::fake_text {
namespace {

// Cuts text byte by byte into words and builds other results on that: frequent_words counts what
// words returns and hashed_embedding hashes it, so both see the same lower-cased words. JSON goes
// through collect_text first, which flattens a value into one blank-separated text that
// addresses_in then scans. No function keeps state between calls. Bytes from 0x80 up count as word
// bytes, so a UTF-8 letter such as é (two bytes) does not split a word.
bool is_word_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }
bool is_address_byte(unsigned char c) {
  return std::isalnum(c) || std::string_view("._%+-@").find(c) != std::string_view::npos;
}

const std::set<std::string, std::less<>> kLittleWords = {
    "the",   "and",   "for", "with",  "that",  "this", "from", "are",  "was",  "were",  "has",  "have",
    "had",   "not",   "but", "you",   "your",  "our",  "its",  "his",  "her",  "they",  "them", "their",
    "will",  "would", "can", "could", "about", "into", "over", "than", "then", "there", "what", "when",
    "where", "which", "who", "why",   "how",   "all",  "any",  "some", "more", "most",  "also", "just",
    "been",  "being", "out", "off",   "one",   "two",  "let",  "lets"};

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ULL;
  // The byte is unsigned so that values from 0x80 up are not sign-extended before the xor; the
  // product wraps modulo 2^64, as unsigned arithmetic does.
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

// Numbers, booleans and null add nothing. The blank after each text keeps neighbours apart: {"to":
// ["a", 1, "b"]} gives "to a b ".
void collect_text(const nlohmann::ordered_json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
    out += ' ';
  } else if (value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      out += member.key();
      out += ' ';
      collect_text(member.value(), out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_text(item, out);
  }
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  std::string word;
  for (unsigned char c : text) {
    if (is_word_byte(c)) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else if (!word.empty()) {
      found.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word.
      word.clear();
    }
  }
  if (!word.empty()) found.push_back(std::move(word));
  return found;
}

std::string first_words(std::string_view text, std::size_t count) {
  std::string joined;
  std::size_t taken = 0;
  std::size_t at = 0;
  while (taken < count) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
    if (!joined.empty()) joined += ' ';
    joined += text.substr(at, end - at);
    at = end;
    ++taken;
  }
  return joined;
}

std::string first_sentences(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
    std::size_t stop = end;
    while (stop < text.size()) {
      const char c = text[stop++];
      // An end mark counts only before a blank, a newline or the text's end, so with count 2 "Hi.
      // It is 3.5 m. Ok" gives "Hi. It is 3.5 m.".
      if ((c == '.' || c == '!' || c == '?') && (stop == text.size() || text[stop] == ' ' || text[stop] == '\n')) break;
    }
    end = stop;
  }
  std::string sentences(text.substr(0, end));
  std::replace(sentences.begin(), sentences.end(), '\n', ' ');
  return first_words(sentences, sentences.size());  // blanks folded
}

std::vector<std::string> frequent_words(std::string_view text, std::size_t count,
                                        const std::vector<std::string>& skip) {
  std::set<std::string, std::less<>> skipped;
  // Only the first word of a skip entry counts, in the form words gives it: "Anna's" skips "anna".
  for (const auto& word : skip) skipped.insert(words(word).empty() ? word : words(word).front());
  std::unordered_map<std::string, std::size_t> tally;
  std::vector<std::string> order;
  for (auto& word : words(text)) {
    if (word.size() < 3 || kLittleWords.contains(word) || skipped.contains(word)) continue;
    if (tally[word]++ == 0) order.push_back(word);
  }
  // order holds the words as first met and the sort is stable, so equal counts keep that order:
  // "beta alpha beta alpha gamma" with count 2 gives beta, alpha.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return tally[a] > tally[b]; });
  if (order.size() > count) order.resize(count);
  return order;
}

std::vector<double> hashed_embedding(std::string_view text, std::size_t dimensions) {
  std::vector<double> vector(dimensions, 0.0);
  if (dimensions == 0) return vector;
  for (const auto& word : words(text)) {
    const std::uint64_t hash = fnv1a(word);
    // The remainder picks the bucket and the top bit the sign, so two words that share a bucket
    // may cancel out.
    vector[hash % dimensions] += (hash >> 63) ? -1.0 : 1.0;
  }
  double norm = 0;
  for (double x : vector) norm += x * x;
  // Zero when there were no words or they cancelled out, and dividing by it would give NaN.
  // Otherwise buckets of 3 and -4 have the norm 5 and become 0.6 and -0.8.
  if (norm == 0) return vector;
  norm = std::sqrt(norm);
  for (double& x : vector) x /= norm;
  return vector;
}

std::string all_text(const nlohmann::ordered_json& value) {
  std::string out;
  collect_text(value, out);
  return out;
}

std::vector<std::string> addresses_in(const nlohmann::ordered_json& value) {
  const std::string text = all_text(value);
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && !is_address_byte(static_cast<unsigned char>(text[at]))) ++at;
    std::size_t end = at;
    while (end < text.size() && is_address_byte(static_cast<unsigned char>(text[end]))) ++end;
    std::string token = text.substr(at, end - at);
    while (!token.empty() && (token.back() == '.' || token.back() == '-')) token.pop_back();
    const auto sign = token.find('@');
    if (sign != std::string::npos && sign > 0 && token.find('.', sign) != std::string::npos &&
        std::find(found.begin(), found.end(), token) == found.end())
      found.push_back(token);
    at = end;
  }
  return found;
}

}  // namespace zoral::test::fake_text
