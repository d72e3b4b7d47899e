// The fake Google's token-info endpoint and Drive files API: listings that parse the `q` they
// get (conditions joined by and/or/not, quoted literals with backslash escapes; 400 for anything
// malformed, as Drive answers), paging, fields selection, metadata, and an HTML export shaped
// like a Docs export (head, style block, classed spans, empty paragraphs). Bearer tokens are
// checked, and Drive calls need a scope containing "drive".
#include <algorithm>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fakes/fake_google.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;
using Match = std::function<bool(const FakeDriveFile&)>;

// Tests add files and grants, and serve_drive routes GET requests to token_info or drive_files. A
// listing passes through tokenize and QueryParser, which turn the query into one predicate over a
// file; the matches are then sorted, paged and reduced to the asked fields by selected. A path
// with a file id leads to its metadata or, with "/export", to generated HTML. Syntax errors are
// thrown while parsing, before any file is looked at, so a bad query fails even when there are no
// files.
constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";

http::Response api_error(int code, std::string_view status, std::string_view message, std::string_view reason) {
  return http::Response::text(google_api_error_body(code, status, message, reason), "application/json", code);
}

http::Response invalid_query() { return api_error(400, "INVALID_ARGUMENT", "Invalid Value", "invalid"); }

// The character is taken as unsigned because std::tolower is undefined for negative values. It
// works byte by byte, so in the default C locale only ASCII letters are folded.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Both sides are lowered, so "REPORT" is found in "Monthly report". An empty needle is found in
// any text.
bool contains_folded(const std::string& haystack, const std::string& needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// Thrown by both the tokenizer and the parser; drive_files catches this type alone and answers
// 400.
class QuerySyntaxError : public std::runtime_error {
 public:
  QuerySyntaxError() : std::runtime_error("malformed query") {}
};

// Quoted text and bare words stay apart by kind, so the literal 'true' is not taken for the flag
// value true, nor a file named "and" for the operator.
struct Token {
  enum Kind { word, literal, symbol, end } kind;
  std::string text;
};

// The query name = 'it\'s' gives the word name, the symbol = and the literal it's. Spaces are
// optional around symbols and quotes. Bare words hold letters only, so a digit, an underscore or a
// tab outside quotes is refused.
std::vector<Token> tokenize(std::string_view query) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < query.size();) {
    const char c = query[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      std::string text;
      for (++i;; ++i) {
        if (i >= query.size()) throw QuerySyntaxError();
        // A backslash takes the next character as it is, whichever it is. One at the very end of
        // the query has nothing to escape and is an error.
        if (query[i] == '\\') {
          if (++i >= query.size()) throw QuerySyntaxError();
          text += query[i];
        } else if (query[i] == '\'') {
          ++i;
          break;
        } else {
          text += query[i];
        }
      }
      tokens.push_back({Token::literal, text});
    } else if (c == '!' && i + 1 < query.size() && query[i + 1] == '=') {
      tokens.push_back({Token::symbol, "!="});
      i += 2;
    } else if (c == '=' || c == '(' || c == ')') {
      tokens.push_back({Token::symbol, std::string(1, c)});
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      std::size_t end = i;
      while (end < query.size() && std::isalpha(static_cast<unsigned char>(query[end]))) ++end;
      tokens.push_back({Token::word, std::string(query.substr(i, end - i))});
      i = end;
    } else {
      throw QuerySyntaxError();
    }
  }
  // The closing end token is what lets the parser peek without a bounds check.
  tokens.push_back({Token::end, ""});
  return tokens;
}

// expression := conjunction ("or" conjunction)*; conjunction := unary ("and" unary)*;
// unary := "not" unary | "(" expression ")" | condition.
class QueryParser {
 public:
  explicit QueryParser(std::string_view query) : tokens_(tokenize(query)) {}

  // The whole query must be used up: in "trashed = false )" the expression ends before the
  // bracket, and the leftover symbol makes it an error.
  Match parse() {
    Match match = expression();
    if (peek().kind != Token::end) throw QuerySyntaxError();
    return match;
  }

 private:
  const Token& peek() const { return tokens_[position_]; }
  // At the end token the position stays put, so reading past the end returns that token again.
  Token next() { return tokens_[position_ == tokens_.size() - 1 ? position_ : position_++]; }
  bool accept_word(std::string_view word) {
    if (peek().kind != Token::word || peek().text != word) return false;
    ++position_;
    return true;
  }
  Token expect(Token::Kind kind) {
    if (peek().kind != kind) throw QuerySyntaxError();
    return next();
  }

  // Because conjunctions are read first, "and" binds tighter than "or": a or b and c means a or (b
  // and c). The right side is parsed when the lambda is created, not when it runs, so the position
  // advances and errors surface during parsing.
  Match expression() {
    Match match = conjunction();
    while (accept_word("or")) match = [a = match, b = conjunction()](const FakeDriveFile& f) { return a(f) || b(f); };
    return match;
  }
  Match conjunction() {
    Match match = unary();
    while (accept_word("and")) match = [a = match, b = unary()](const FakeDriveFile& f) { return a(f) && b(f); };
    return match;
  }
  // "not" takes only the next unary, so "not a and b" means (not a) and b; brackets are needed to
  // negate both.
  Match unary() {
    if (accept_word("not")) return [inner = unary()](const FakeDriveFile& f) { return !inner(f); };
    if (peek().kind == Token::symbol && peek().text == "(") {
      next();
      Match inner = expression();
      if (next().text != ")") throw QuerySyntaxError();
      return inner;
    }
    return condition();
  }

  Match condition() {
    // Only the parents condition puts its literal first, as in 'folder1' in parents, so a leading
    // literal settles the form.
    if (peek().kind == Token::literal) {
      const std::string value = next().text;
      if (!accept_word("in") || !accept_word("parents")) throw QuerySyntaxError();
      // The value is captured by copy because the predicate is used after the parser and its
      // tokens are gone.
      return [value](const FakeDriveFile& f) {
        return std::find(f.parents.begin(), f.parents.end(), value) != f.parents.end();
      };
    }
    const std::string field = expect(Token::word).text;
    if (accept_word("contains")) return contains_condition(field, expect(Token::literal).text);
    const Token op = expect(Token::symbol);
    if (op.text != "=" && op.text != "!=") throw QuerySyntaxError();
    // The value may be a literal or a word, so its kind is checked in equality; a query that stops
    // after the operator passes the end token there and is refused.
    Match equal = equality(field, next());
    if (op.text == "=") return equal;
    return [equal](const FakeDriveFile& f) { return !equal(f); };
  }

  // Only name and fullText allow contains. For fullText the name counts too, and each paragraph is
  // searched by itself, so a phrase running across two paragraphs is not found.
  static Match contains_condition(const std::string& field, const std::string& text) {
    if (field == "name") return [text](const FakeDriveFile& f) { return contains_folded(f.name, text); };
    if (field != "fullText") throw QuerySyntaxError();
    return [text](const FakeDriveFile& f) {
      return contains_folded(f.name, text) || std::any_of(f.paragraphs.begin(), f.paragraphs.end(),
                                                          [&](const std::string& p) { return contains_folded(p, text); });
    };
  }

  // The kind of value decides which fields are allowed: mimeType and name need a literal and match
  // with case, the three flags need a bare true or false. Thus trashed = 'true' is refused.
  static Match equality(const std::string& field, const Token& value) {
    if (value.kind == Token::literal) {
      if (field == "mimeType") return [v = value.text](const FakeDriveFile& f) { return f.mime_type == v; };
      if (field == "name") return [v = value.text](const FakeDriveFile& f) { return f.name == v; };
      throw QuerySyntaxError();
    }
    if (value.kind != Token::word || (value.text != "true" && value.text != "false")) throw QuerySyntaxError();
    const bool wanted = value.text == "true";
    // A pointer to member lets one lambda serve all three flags; the field name is resolved once,
    // at parse time.
    bool FakeDriveFile::*flag = nullptr;
    if (field == "trashed") flag = &FakeDriveFile::trashed;
    else if (field == "starred") flag = &FakeDriveFile::starred;
    else if (field == "sharedWithMe") flag = &FakeDriveFile::shared_with_me;
    else throw QuerySyntaxError();
    return [flag, wanted](const FakeDriveFile& f) { return f.*flag == wanted; };
  }

  std::vector<Token> tokens_;
  // Index of the next token to read; it never passes the end token, because accept_word moves only
  // over words and next() stops there.
  std::size_t position_ = 0;
};

Json file_json(const FakeDriveFile& file) {
  return {{"kind", "drive#file"},
          {"id", file.id},
          {"name", file.name},
          {"mimeType", file.mime_type},
          {"createdTime", file.created_time},
          {"modifiedTime", file.modified_time},
          {"webViewLink", "https://docs.example/document/d/" + file.id + "/edit?usp=drivesdk"},
          {"shared", file.shared}};
}

// Spaces are dropped, so "id, name" gives id and name. A trailing comma adds no field, and an
// empty list gives an empty result, which selected treats as no selection.
std::vector<std::string> split_fields(std::string_view list) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : list) {
    if (c == ',') {
      fields.push_back(field);
      field.clear();
    } else if (c != ' ') {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// Only the named fields of the file, as Drive's `fields` parameter selects them.
Json selected(const FakeDriveFile& file, const std::vector<std::string>& fields) {
  const Json full = file_json(file);
  // Without a selection only these four fields are returned, so a client that needs modifiedTime
  // or webViewLink has to ask for them.
  if (fields.empty()) return {{"kind", full["kind"]}, {"id", full["id"]}, {"name", full["name"]}, {"mimeType", full["mimeType"]}};
  Json out = Json::object();
  // Unknown names are passed over without an error, and the output follows the order of the
  // request because this JSON type keeps insertion order.
  for (const auto& field : fields)
    if (full.contains(field)) out[field] = full[field];
  return out;
}

// Quotes are left alone because the result is placed only between tags, never in an attribute.
// Each input character is handled once, so the ampersands it adds are not escaped again.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// A Docs-like export: a head with a style block, a title paragraph, then each paragraph in a
// classed span, an empty paragraph between them.
std::string export_html(const FakeDriveFile& file) {
  std::string html =
      "<html><head><meta content=\"text/html; charset=UTF-8\" http-equiv=\"content-type\">"
      "<style type=\"text/css\">ol{margin:0;padding:0}.c1{color:#000000;font-weight:400}"
      ".c2{padding-top:0pt;line-height:1.15}.title{font-size:26pt}</style></head>"
      "<body class=\"c4 doc-content\"><p class=\"c2 title\" id=\"h.title\"><span class=\"c1\">" +
      escaped(file.name) + "</span></p>";
  for (const auto& paragraph : file.paragraphs) {
    // The empty paragraph follows each text paragraph, the last one included, so a reader of the
    // export has to cope with a blank one at the end.
    html += "<p class=\"c2\"><span class=\"c1\" style=\"font-family:Arial\" data-sheets-value=\"1\">" +
            escaped(paragraph) + "</span></p><p class=\"c2 c3\"><span class=\"c1\"></span></p>";
  }
  return html + "</body></html>";
}

// A whole number parameter (`fallback` when absent); nothing when it is not one.
std::optional<std::size_t> whole_number(const std::optional<std::string>& text, std::size_t fallback) {
  if (!text) return fallback;
  // At most nine digits are accepted, so the conversion below cannot overflow. A sign, a space or
  // an empty value gives nothing, which the listing answers with 400.
  if (text->empty() || text->size() > 9 || !std::all_of(text->begin(), text->end(), ::isdigit)) return std::nullopt;
  return std::stoul(*text);
}

}  // namespace

// The scope is the caller's choice, so a test can sign in an account without Drive access and meet
// the 403. The grant is recorded before the access token is issued, since token checks go from the
// access token to its refresh grant.
FakeGrant FakeGoogle::issue_scoped_grant(const std::string& scope, const FakeGoogleAccount& account) {
  std::lock_guard lock(mutex_);
  const auto refresh = next_secret("refresh");
  refresh_grants_[refresh] = {account, client_id_, scope, false};
  return {issue_access_token(refresh, lifetime_), refresh};
}

void FakeGoogle::add_drive_file(FakeDriveFile file) {
  std::lock_guard lock(mutex_);
  drive_files_.push_back(std::move(file));
}

// An empty result means that the request is not one of these endpoints; methods other than GET get
// it as well.
std::optional<http::Response> FakeGoogle::serve_drive(const GoogleRequest& request) {
  if (request.method != "GET") return std::nullopt;
  if (request.path == kTokenInfoPath) return token_info(request);
  if (request.path.starts_with(std::string(kDriveApiPath) + "/files")) return drive_files(request);
  return std::nullopt;
}

// An unknown token, an expired one and one whose grant was revoked all end in the same 400 below.
// Revoking a grant therefore invalidates its access tokens at once, even with lifetime left.
http::Response FakeGoogle::token_info(const GoogleRequest& request) const {
  const auto access = access_tokens_.find(request.param("access_token").value_or(""));
  const auto now = std::chrono::system_clock::now();
  if (access != access_tokens_.end() && access->second.expires_at > now) {
    const auto grant = refresh_grants_.find(access->second.refresh_token);
    if (grant != refresh_grants_.end() && !grant->second.revoked) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(access->second.expires_at - now).count();
      return http::Response::json_ordered({{"azp", grant->second.client_id},
                                           {"aud", grant->second.client_id},
                                           {"scope", grant->second.scope},
                                           {"exp", std::to_string(std::chrono::system_clock::to_time_t(
                                                       access->second.expires_at))},
                                           {"expires_in", std::to_string(left)},
                                           {"access_type", "offline"}});
    }
  }
  return http::Response::json_ordered({{"error", "invalid_token"}, {"error_description", "Invalid Value"}}, 400);
}

http::Response FakeGoogle::drive_files(const GoogleRequest& request) const {
  const RefreshGrant* grant = bearer_grant(request);
  if (!grant) return api_error(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.", "authError");
  // A missing or invalid token is 401, a valid one without the scope 403, so a client can tell
  // signing in again from asking for more access.
  if (grant->scope.find("drive") == std::string::npos)
    return api_error(403, "PERMISSION_DENIED", "Request had insufficient authentication scopes.",
                     "insufficientPermissions");
  std::string rest = request.path.substr(kDriveApiPath.size() + std::string_view("/files").size());
  if (rest.empty() || rest == "/") {
    // Without q all files match, trashed ones included; a client has to exclude those itself with
    // trashed = false.
    Match match = [](const FakeDriveFile&) { return true; };
    try {
      if (const auto q = request.param("q")) match = QueryParser(*q).parse();
    } catch (const QuerySyntaxError&) {
      return invalid_query();
    }
    std::vector<const FakeDriveFile*> found;
    for (const auto& file : drive_files_)
      if (match(file)) found.push_back(&file);
    // Only these two orders have an effect; with any other value the files stay in the order they
    // were added. Both sorts are stable, so ties do not move between page requests.
    const auto order = request.param("orderBy").value_or("");
    if (order == "modifiedTime desc")
      std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->modified_time > b->modified_time; });
    else if (order == "name")
      std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->name < b->name; });
    // The page token is simply the next offset: 250 files at size 100 give the tokens "100" and
    // "200", then none. An offset past the end gives an empty list, while a page size of 0 or
    // above 1000 is refused.
    const auto offset = whole_number(request.param("pageToken"), 0);
    const auto page_size = whole_number(request.param("pageSize"), 100);
    if (!offset || !page_size || *page_size == 0 || *page_size > 1000) return invalid_query();
    const std::size_t size = *page_size;
    // "nextPageToken, files(id, name)": the listed fields of each file.
    const auto fields = request.param("fields").value_or("");
    const auto open = fields.find("files(");
    // For "nextPageToken, files(id, name)" open is 15 and the bracket closes at 29, so 8
    // characters from 21 are cut out: "id, name". Without "files(" the list is empty and selected
    // falls back to its default fields.
    const auto file_fields =
        open == std::string::npos ? std::vector<std::string>{}
                                  : split_fields(std::string_view(fields).substr(open + 6, fields.find(')', open) - open - 6));
    Json files = Json::array();
    for (std::size_t i = *offset; i < found.size() && i < *offset + size; ++i) files.push_back(selected(*found[i], file_fields));
    Json reply = Json::object();
    // The token is sent only when fields names it, so a client that leaves it out sees the first
    // page and no sign of more.
    if (*offset + size < found.size() && fields.find("nextPageToken") != std::string::npos)
      reply["nextPageToken"] = std::to_string(*offset + size);
    reply["files"] = files;
    return http::Response::json_ordered(reply);
  }
  const bool is_export = rest.ends_with("/export");
  // The leading slash and, for an export, the seven characters of "/export" are cut off:
  // "/abc/export" has 11 characters, and 11 - 1 - 7 leaves 3 for "abc".
  const std::string id = rest.substr(1, rest.size() - 1 - (is_export ? 7 : 0));
  const auto file = std::find_if(drive_files_.begin(), drive_files_.end(), [&](const auto& f) { return f.id == id; });
  if (file == drive_files_.end()) return api_error(404, "NOT_FOUND", "File not found: " + id + ".", "notFound");
  // Here fields is a plain list such as "id, name", without the "files(...)" wrapper of the
  // listing.
  if (!is_export) return http::Response::json_ordered(selected(*file, split_fields(request.param("fields").value_or(""))));
  // HTML is the only export format served. The format is checked before the file type, so a folder
  // asked for in another format gets 400 and not 403.
  if (request.param("mimeType") != "text/html") return invalid_query();
  if (file->mime_type == kFolderMimeType)
    return api_error(403, "PERMISSION_DENIED", "Export only supports Docs Editors files.", "fileNotExportable");
  return http::Response::text(export_html(*file), "text/html", 200);
}

}  // namespace zoral::test
