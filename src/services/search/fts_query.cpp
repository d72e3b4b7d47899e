// Building FTS5 match expressions. A piece without any character the index tokenizer keeps
// (letters, digits, private-use) is dropped: FTS5 would read it as an empty phrase.
#include "services/search/fts_query.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace zoral::services::search {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";
constexpr std::string_view kFts5Syntax = "*-^().:+";

bool is_blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

bool is_phrase_token(std::string_view token) {
  return token.size() >= 2 && token.front() == '"' && token.back() == '"';
}

// True when the unicode61 tokenizer would find at least one token in `text`.
bool has_token_characters(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (utf8proc_ssize_t pos = 0, size = static_cast<utf8proc_ssize_t>(text.size()); pos < size;) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, size - pos, &code_point);
    if (length <= 0) {
      ++pos;
      continue;
    }
    pos += length;
    switch (utf8proc_category(code_point)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
      case UTF8PROC_CATEGORY_CO:
        return true;
      default:
        break;
    }
  }
  return false;
}

// An FTS5 string: the text between double quotes, its own double quotes doubled.
std::string fts5_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto start = text.find_first_not_of(kBlanks, pos);
    if (start == std::string_view::npos) break;
    const auto end = std::min(text.find_first_of(kBlanks, start), text.size());
    words.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string joined;
  for (const auto& piece : pieces) {
    if (!joined.empty()) joined += separator;
    joined += piece;
  }
  return joined;
}

// The FTS5 strings of one query token: a phrase stays one string, a word may escape to several.
void append_token_pieces(std::string_view token, std::vector<std::string>& pieces) {
  if (is_phrase_token(token)) {
    const std::string phrase = escape_fts5_query(token.substr(1, token.size() - 2));
    if (has_token_characters(phrase)) pieces.push_back(fts5_string(phrase));
    return;
  }
  for (const auto& word : split_blanks(escape_fts5_query(token)))
    if (has_token_characters(word)) pieces.push_back(fts5_string(word));
}

}  // namespace

std::vector<std::string> split_query_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_blank(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = std::string_view::npos;
    if (text[pos] == '"') {
      const auto partner = text.find('"', pos + 1);
      if (partner != std::string_view::npos) end = partner + 1;
    }
    if (end == std::string_view::npos) end = std::min(text.find_first_of(kBlanks, pos), text.size());
    tokens.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return tokens;
}

std::string escape_fts5_query(std::string_view text) {
  std::string spaced(text);
  std::replace_if(
      spaced.begin(), spaced.end(), [](char c) { return kFts5Syntax.find(c) != std::string_view::npos; }, ' ');
  return join(split_blanks(spaced), " ");
}

std::string build_fts5_query(std::string_view text) {
  const auto tokens = split_query_tokens(text);
  std::vector<std::string> pieces;
  for (const auto& token : tokens) append_token_pieces(token, pieces);
  if (pieces.empty()) return {};
  // A typed phrase asks for exactly those words, so nothing becomes a prefix.
  if (std::none_of(tokens.begin(), tokens.end(), [](const auto& token) { return is_phrase_token(token); }))
    pieces.back() += '*';
  return join(pieces, " ");
}

std::string build_fts5_or_query(const std::vector<std::string>& terms) {
  std::vector<std::string> pieces;
  for (const auto& term : terms) {
    const std::string escaped = escape_fts5_query(term);
    if (has_token_characters(escaped)) pieces.push_back(fts5_string(escaped) + '*');
  }
  return join(pieces, " OR ");
}

}  // namespace zoral::services::search
