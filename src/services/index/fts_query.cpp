// Building FTS5 match expressions. A piece without any character the index tokenizer keeps
// (letters, digits, private-use) is dropped: FTS5 would read it as an empty phrase.
#include "services/index/fts_query.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "utils/text.hpp"

namespace zoral::services::index {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";
constexpr std::string_view kFts5Syntax = "*-^().:+";

bool is_blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// FTS5 syntax and control characters (NUL among them) separate words, like punctuation.
bool is_separator(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || kFts5Syntax.find(c) != std::string_view::npos;
}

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

// The pieces of an expression, in order: FTS5 strings, each at most once and at most
// kMaxQueryTerms of them, and the operators the user placed between two of them. An operator
// with no term on one side (leading, trailing, doubled, or next to a dropped term) is dropped.
class ExpressionPieces {
 public:
  void add_operator(std::string_view op) {
    if (!pending_operator_) pending_operator_ = op;
  }

  void add_term(std::string term) {
    // FTS5 folds letter case, so terms that differ only in case are one term.
    const bool kept = seen_.size() < kMaxQueryTerms && seen_.insert(utils::lower_text(term)).second;
    if (kept && pending_operator_ && !pieces_.empty()) pieces_.emplace_back(*pending_operator_);
    pending_operator_.reset();
    if (kept) pieces_.push_back(std::move(term));
  }

  // The FTS5 strings of one query token: a phrase stays one string, a word may escape to several.
  void add_token(std::string_view token) {
    if (is_phrase_token(token)) {
      const std::string phrase = escape_fts5_query(token.substr(1, token.size() - 2));
      if (has_token_characters(phrase)) add_term(fts5_string(phrase));
      return;
    }
    for (const auto& word : split_blanks(escape_fts5_query(token)))
      if (has_token_characters(word)) add_term(fts5_string(word));
  }

  // The last piece is always a term.
  std::vector<std::string>& pieces() { return pieces_; }

 private:
  std::vector<std::string> pieces_;
  std::unordered_set<std::string> seen_;
  std::optional<std::string_view> pending_operator_;
};

// Only upper-case AND, OR and NOT typed as words of their own are operators; "and" is a word.
bool is_operator(std::string_view token) { return token == "AND" || token == "OR" || token == "NOT"; }

// Each term as one FTS5 string followed by `suffix`, joined by OR (each term once, at most
// kMaxQueryTerms of them).
std::string any_of(const std::vector<std::string>& terms, std::string_view suffix) {
  ExpressionPieces expression;
  for (const auto& term : terms) {
    const std::string escaped = escape_fts5_query(term);
    if (!has_token_characters(escaped)) continue;
    expression.add_operator("OR");
    expression.add_term(fts5_string(escaped) + std::string(suffix));
  }
  return join(expression.pieces(), " ");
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
  std::replace_if(spaced.begin(), spaced.end(), is_separator, ' ');
  return join(split_blanks(spaced), " ");
}

std::string build_fts5_query(std::string_view text) {
  const auto tokens = split_query_tokens(text);
  ExpressionPieces expression;
  for (const auto& token : tokens) {
    if (is_operator(token))
      expression.add_operator(token);
    else
      expression.add_token(token);
  }
  auto& pieces = expression.pieces();
  if (pieces.empty()) return {};
  // A typed phrase asks for exactly those words, so nothing becomes a prefix.
  if (std::none_of(tokens.begin(), tokens.end(), [](const auto& token) { return is_phrase_token(token); }))
    pieces.back() += '*';
  return join(pieces, " ");
}

std::string build_fts5_or_query(const std::vector<std::string>& terms) { return any_of(terms, "*"); }

std::string build_fts5_phrases_query(const std::vector<std::string>& phrases) { return any_of(phrases, ""); }

}  // namespace zoral::services::index
