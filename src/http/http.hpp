// The project's own HTTP vocabulary: requests, replies, the error family and the router.
// Framework-free on purpose: only src/http/server.cpp knows which server library runs them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zoral::http {

using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name`, compared without letter case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string_view data;  // into Request::body_buffer
};

struct Request {
  std::string method;  // upper case: GET, POST, ...
  std::string path;    // percent-decoded path without the query string
  std::string target;  // the raw request target as received
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order, repeats kept
  HeaderList headers;
  std::map<std::string, std::string, std::less<>> path_params;  // filled by the router
  std::string body;
  std::vector<FormPart> form_parts;  // filled for multipart/form-data bodies, which leave `body` empty
  std::shared_ptr<const void> body_buffer;  // owns the bytes that form_parts view
  std::string peer;                  // "address:port" of the client

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
  std::size_t header_count(std::string_view name) const;           // case-insensitive
  std::optional<std::string> query_value(std::string_view name) const;  // first occurrence
  std::vector<std::string> query_values(std::string_view name) const;
  const std::string& param(std::string_view name) const;  // a path parameter; must exist
  const FormPart* form_part(std::string_view name) const;

  // The body parsed as JSON; a body that is empty or not JSON answers 422.
  Json json_body() const;
  // The bytes the client sent as content: the body, or the data of its form parts.
  std::size_t content_bytes() const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::optional<std::filesystem::path> file;  // when set, the body is this file's content

  Response& with_header(std::string name, std::string value);

  static Response json(const Json& value, int status = 200);
  // Keeps the keys in the order the record wrote them.
  static Response json_ordered(const nlohmann::ordered_json& value, int status = 200);
  static Response no_content();
  static Response redirect(std::string location, int status = 307);
  static Response file_reply(std::filesystem::path path, std::string content_type);
  static Response text(std::string body, std::string content_type, int status = 200);
};

// An error a handler raises to answer with a status and {"detail": ...}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail);
  HttpError(int status, const std::string& detail) : HttpError(status, Json(detail)) {}
  HttpError(int status, const char* detail) : HttpError(status, Json(detail)) {}

  int status() const { return status_; }
  const Json& detail() const { return detail_; }

 private:
  int status_;
  Json detail_;
};

// One item of a 422 answer: where, what, and its machine-readable kind.
struct ValidationIssue {
  Json loc;  // e.g. ["body", "title"]
  std::string msg;
  std::string type;
};

// The item of a key that must be sent and was not.
ValidationIssue missing_field(Json loc);

// 422 with {"detail": [{"loc": [...], "msg": "...", "type": "..."}, ...]}.
class ValidationError : public HttpError {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues);
  ValidationError(Json loc, std::string msg, std::string type);
};

// The one error reply: {"detail": detail} with `status`.
Response error_reply(int status, Json detail);
Response error_reply(const HttpError& error);

// The reply to the exception being handled (call it only inside a catch block): an HttpError
// answers as it says; a full disk answers 507 "Not enough disk space to save this change"; any
// other failure answers 500 with its own text, absolute paths replaced by "[path]". Failures are
// logged with the request's route, a storm of one failure with a count (log/repeats.hpp).
Response failure_reply(const Request& request);

using Handler = std::function<Response(Request&)>;

// The JSON Schema of a body or reply; `components` receives the records it refers to by name.
using SchemaOf = nlohmann::ordered_json (*)(nlohmann::ordered_json& components);

// One query parameter of a route, as the API reference shows it.
struct QueryParam {
  const char* name;
  const char* type = "string";  // the JSON Schema type its text is read as: "string", "integer", "boolean"
  const char* rules = nullptr;  // what it accepts and what its absence means, in words
  bool required = false;
};

// What the API reference tells of a route beyond its method, path and body limit. The schemas are
// made only when the reference is written, never when a request is served.
struct RouteDoc {
  std::vector<QueryParam> query{};  // the query parameters the handler reads
  SchemaOf body = nullptr;   // the request record whose field list parses the body; none: no JSON body
  const char* body_text = nullptr;  // the body in words, where no field list reads it
  SchemaOf reply = nullptr;  // the success reply's record; none: not a record (say so in `reply_text`)
  const char* reply_text = nullptr;  // the success reply in words, where it is no record
  int status = 200;                  // the success status
  std::vector<int> errors{};         // the other statuses the route answers (422 goes with `body`)
};

// Routes are tried in registration order; the first whose method and pattern match wins.
// A pattern segment "{name}" matches one path segment, "{name:path}" the rest of the path.
// A trailing slash is not significant, so "/api/notes/" and "/api/notes" are one route.
class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler, std::size_t max_body_bytes = 0) {
    add_route(std::move(method), std::move(pattern), std::move(handler), max_body_bytes, std::nullopt);
  }
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, Handler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, Handler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, Handler h) { add("DELETE", std::move(pattern), std::move(h)); }
  // The same with what the API reference says of the route.
  void add(std::string method, std::string pattern, Handler handler, std::size_t max_body_bytes, RouteDoc doc) {
    add_route(std::move(method), std::move(pattern), std::move(handler), max_body_bytes, std::move(doc));
  }
  void get(std::string pattern, Handler h, RouteDoc doc) { add("GET", std::move(pattern), std::move(h), 0, std::move(doc)); }
  void post(std::string pattern, Handler h, RouteDoc doc) { add("POST", std::move(pattern), std::move(h), 0, std::move(doc)); }
  void put(std::string pattern, Handler h, RouteDoc doc) { add("PUT", std::move(pattern), std::move(h), 0, std::move(doc)); }
  void patch(std::string pattern, Handler h, RouteDoc doc) {
    add("PATCH", std::move(pattern), std::move(h), 0, std::move(doc));
  }
  void del(std::string pattern, Handler h, RouteDoc doc) {
    add("DELETE", std::move(pattern), std::move(h), 0, std::move(doc));
  }

  // Finds the route, fills request.path_params and runs it. Unknown paths answer 404,
  // known paths with another method 405; errors become their replies (failure_reply).
  Response dispatch(Request& request) const;

  // The largest body any route accepts; the server refuses larger bodies before reading them.
  std::size_t largest_body_limit() const;

  // One registered route, as the API reference describes it.
  struct RouteInfo {
    std::string method;
    std::string pattern;
    std::size_t max_body_bytes;
    std::optional<RouteDoc> doc;  // nothing: not described yet
  };
  // Every route in registration order, so a route that an earlier one shadows comes after it.
  std::vector<RouteInfo> routes() const;

  static constexpr std::size_t kDefaultMaxBody = 4 * 1024 * 1024;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    enum Kind { kLiteral, kParam, kRest } kind;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    std::size_t max_body_bytes;
    std::optional<RouteDoc> doc;
  };

  void add_route(std::string method, std::string pattern, Handler handler, std::size_t max_body_bytes,
                 std::optional<RouteDoc> doc);
  static std::vector<Segment> compile(const std::string& pattern);
  static bool match(const Route& route, const std::vector<std::string_view>& parts,
                    std::map<std::string, std::string, std::less<>>& params);

  std::vector<Route> routes_;
};

}  // namespace zoral::http
