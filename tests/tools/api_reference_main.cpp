// zoral-api-reference: writes the HTTP API reference, docs/api.md and the OpenAPI 3.1 document
// docs/openapi.json, from the back end's own route table (every route set, the developer routes
// included) and what each route's RouteDoc names: its body's request record (from the record's
// field list, the one its parse reads), its reply record (from the record's reply fields), its
// statuses. So the reference lists exactly what the router serves and the records read.
// Usage: zoral-api-reference DIR. Writes only the two files in DIR; opens no database, starts nothing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace {

using Route = zoral::http::Router::RouteInfo;
using zoral::http::RouteDoc;
using OrderedJson = nlohmann::ordered_json;

constexpr std::size_t kMiB = 1024 * 1024;

struct Parameter {
  std::string name;
  bool rest_of_path;  // {name:path}: the rest of the path, slashes included
};

std::vector<Parameter> path_parameters(const std::string& pattern) {
  std::vector<Parameter> parameters;
  for (std::size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open + 1)) {
    std::string name = pattern.substr(open + 1, pattern.find('}', open) - open - 1);
    const bool rest = name.ends_with(":path");
    if (rest) name.resize(name.size() - 5);
    parameters.push_back({name, rest});
  }
  return parameters;
}

// The pattern as OpenAPI writes a path: {name:path} becomes {name}.
std::string openapi_path(std::string pattern) {
  for (std::size_t at = pattern.find(":path}"); at != std::string::npos; at = pattern.find(":path}"))
    pattern.erase(at, 5);
  return pattern;
}

// "/api/notes/{id}" belongs to "/api/notes"; the health route to "/api/health".
std::string prefix_of(const std::string& pattern) {
  const auto end = pattern.find('/', pattern.find('/', 1) + 1);
  return end == std::string::npos ? pattern : pattern.substr(0, end);
}

std::string size_text(std::size_t bytes) {
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

std::string key_of(const Route& route) { return route.method + " " + route.pattern; }

// The routes each once, grouped by path prefix in the order the prefixes first appear and in
// registration order inside a group (the order in which they are tried). A later route of the
// same method and pattern never answers, so it is not part of the interface.
std::vector<Route> served_routes(const std::vector<Route>& table) {
  std::vector<Route> served;
  std::vector<std::string> prefixes;
  std::set<std::string> seen;
  for (const auto& route : table) {
    if (!seen.insert(key_of(route)).second) continue;
    served.push_back(route);
    if (std::find(prefixes.begin(), prefixes.end(), prefix_of(route.pattern)) == prefixes.end())
      prefixes.push_back(prefix_of(route.pattern));
  }
  const auto rank = [&](const Route& route) {
    return std::find(prefixes.begin(), prefixes.end(), prefix_of(route.pattern)) - prefixes.begin();
  };
  std::stable_sort(served.begin(), served.end(), [&](const Route& a, const Route& b) { return rank(a) < rank(b); });
  return served;
}

const char* reason_phrase(int status) {
  static const std::map<int, const char*> phrases = {
      {200, "OK"},           {201, "Created"},           {202, "Accepted"},
      {204, "No Content"},   {302, "Found"},             {307, "Temporary Redirect"},
      {400, "Bad Request"},  {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},    {409, "Conflict"},          {410, "Gone"},
      {413, "Too Large"},    {422, "Unprocessable"},     {429, "Too Many Requests"},
      {500, "Server Error"}, {502, "Bad Gateway"},       {503, "Unavailable"},
      {504, "Gateway Timeout"}, {507, "Insufficient Storage"}};
  const auto found = phrases.find(status);
  return found == phrases.end() ? "Status" : found->second;
}

// The statuses a described route answers: success first, then the errors in order (a body's 422
// among them).
std::vector<int> statuses_of(const RouteDoc& doc) {
  std::set<int> errors(doc.errors.begin(), doc.errors.end());
  if (doc.body || doc.body_text) errors.insert(422);
  std::vector<int> statuses = {doc.status};
  statuses.insert(statuses.end(), errors.begin(), errors.end());
  return statuses;
}

// The route's schemas, made once: the records they name go into `components`.
struct RouteSchemas {
  OrderedJson body, reply;
};
RouteSchemas schemas_of(const RouteDoc& doc, OrderedJson& components) {
  return {doc.body ? doc.body(components) : OrderedJson(), doc.reply ? doc.reply(components) : OrderedJson()};
}

constexpr std::string_view kRefPrefix = "#/components/schemas/";

// The anchor a markdown heading of `name` gets: lower case, letters, digits, '-' and '_' only.
std::string anchor(const std::string& name) {
  std::string out;
  for (const char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A schema in a few words: a record's name as a link, "array of ...", or the JSON type.
std::string type_words(const OrderedJson& schema) {
  if (schema.contains("$ref")) {
    const std::string name = schema["$ref"].get<std::string>().substr(kRefPrefix.size());
    return "[" + name + "](#" + anchor(name) + ")";
  }
  if (schema.contains("anyOf")) {
    std::string words;
    for (const auto& option : schema["anyOf"])
      if (option != OrderedJson{{"type", "null"}}) words += (words.empty() ? "" : " or ") + type_words(option);
    return words;
  }
  if (!schema.contains("type")) return "any";
  std::string words;
  const OrderedJson types = schema["type"].is_array() ? schema["type"] : OrderedJson::array({schema["type"]});
  for (const auto& type : types) {
    if (type == "null") continue;
    words += words.empty() ? "" : " or ";
    words += type == "array" ? "array of " + type_words(schema.value("items", OrderedJson::object())) : type.get<std::string>();
  }
  if (schema.contains("additionalProperties")) words += " of " + type_words(schema["additionalProperties"]);
  return words;
}

bool admits_null(const OrderedJson& schema) {
  if (schema.contains("anyOf")) return true;
  const auto type = schema.find("type");
  return type != schema.end() && type->is_array() && std::find(type->begin(), type->end(), "null") != type->end();
}

std::string null_words(const OrderedJson& schema) {
  if (schema.contains("x-null")) return schema["x-null"] == "clears" ? "clears it" : "as left out";
  return admits_null(schema) ? "may be null" : "";
}

std::string code(const OrderedJson& value) { return "`" + value.dump() + "`"; }

// What a field's rules say: its choices, form, bounds and default.
std::string rule_words(const OrderedJson& schema) {
  std::vector<std::string> words;
  if (schema.contains("enum")) {
    std::string choices;
    for (const auto& choice : schema["enum"])
      if (!choice.is_null()) choices += (choices.empty() ? "" : ", ") + code(choice);
    words.push_back("one of " + choices);
  }
  if (schema.contains("format")) words.push_back(schema["format"].get<std::string>());
  if (schema.contains("minLength") || schema.contains("maxLength"))
    words.push_back(std::to_string(schema.value("minLength", 0)) + " to " + std::to_string(schema.value("maxLength", 0)) +
                    " characters");
  if (schema.contains("minimum"))
    words.push_back(schema.contains("maximum") ? "from " + schema["minimum"].dump() + " to " + schema["maximum"].dump()
                                               : "at least " + schema["minimum"].dump());
  if (schema.contains("minItems")) words.push_back("at least " + schema["minItems"].dump() + " item");
  if (schema.contains("description")) words.push_back(schema["description"].get<std::string>());
  if (schema.contains("default")) words.push_back("default " + code(schema["default"]));
  if (schema.contains("x-kept")) words.push_back("checked, not kept");
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : "; ") + word;
  return text;
}

std::string record_section(const std::string& name, const OrderedJson& schema) {
  std::string out = "\n### " + name + "\n\n";
  if (schema.contains("description")) out += schema["description"].get<std::string>() + "\n\n";
  out += "| field | type | required | null | rules |\n|---|---|---|---|---|\n";
  const OrderedJson required = schema.value("required", OrderedJson::array());
  for (const auto& [field, property] : schema["properties"].items()) {
    const bool must = std::find(required.begin(), required.end(), field) != required.end();
    out += "| `" + field + "` | " + type_words(property) + " | " + (must ? "yes" : "") + " | " + null_words(property) +
           " | " + rule_words(property) + " |\n";
  }
  return out;
}

// A query parameter's schema: its type, and its rules as the description.
OrderedJson query_schema(const zoral::http::QueryParam& parameter) {
  OrderedJson schema = {{"type", parameter.type}};
  if (parameter.rules) schema["description"] = parameter.rules;
  return schema;
}

// The query parameters in a few words each: `name` (type, required): rules.
std::string query_words(const RouteDoc& doc) {
  std::string words;
  for (const auto& parameter : doc.query) {
    words += (words.empty() ? "" : "<br>") + std::string("`") + parameter.name + "` (" + parameter.type +
             (parameter.required ? ", required" : "") + ")";
    if (parameter.rules) words += std::string(": ") + parameter.rules;
  }
  return words;
}

std::string body_words(const RouteDoc& doc, const OrderedJson& body) {
  if (!body.is_null()) return type_words(body);
  return doc.body_text ? doc.body_text : "";
}

std::string route_row(const Route& route, bool developer, OrderedJson& components) {
  std::string row = "| " + route.method + " | `" + route.pattern + "`" + (developer ? " *developer*" : "") + " | ";
  if (!route.doc) return row + "| | | | " + size_text(route.max_body_bytes) + " |\n";
  const auto schemas = schemas_of(*route.doc, components);
  std::string statuses;
  for (const int status : statuses_of(*route.doc)) statuses += (statuses.empty() ? "" : ", ") + std::to_string(status);
  const std::string reply = schemas.reply.is_null() ? (route.doc->reply_text ? route.doc->reply_text : "")
                                                     : type_words(schemas.reply) + (admits_null(schemas.reply) ? " or null" : "");
  return row + query_words(*route.doc) + " | " + body_words(*route.doc, schemas.body) + " | " + reply + " | " +
         statuses + " | " + size_text(route.max_body_bytes) + " |\n";
}

std::string markdown(const std::vector<Route>& routes, const std::set<std::string>& developer_only) {
  std::string out =
      "# HTTP API reference\n\n"
      "Generated from the back end's route table and its records by `zoral-api-reference`; "
      "`scripts/check-api-reference.py` fails when it differs from the program and rewrites it with `--write`. "
      "Do not edit it by hand.\n\n"
      "The back end serves on `http://127.0.0.1:8000` (or the `--host` and `--port` given) and answers JSON, "
      "but for stored files and the Google sign-in redirect. Errors answer "
      "`{\"detail\": \"Short sentence\"}` with their status; a request body that its record refuses answers 422 "
      "with `{\"detail\": [{\"loc\": [...], \"msg\": \"...\", \"type\": \"...\"}]}` naming every problem (unknown "
      "keys are ignored); an unknown path 404, a known path with another method 405, a body above the route's "
      "limit 413, an unexpected failure 500. A trailing slash is not significant; `{name:path}` takes the rest of "
      "the path, slashes included. Routes marked *developer* are served only with `DEV_MODE=true` on a loopback "
      "address. The records are listed "
      "under [Records](#records): a body's null column says what a null does (refused where blank), a reply's "
      "whether it may be null. The machine-readable form of this list is `openapi.json` beside it.\n";
  OrderedJson components = OrderedJson::object();
  std::string section;
  for (const auto& route : routes) {
    if (const auto prefix = prefix_of(route.pattern); prefix != section) {
      section = prefix;
      out += "\n## " + section + "\n\n| method | path | query | body | reply | statuses | body limit |\n"
             "|---|---|---|---|---|---|---|\n";
    }
    out += route_row(route, developer_only.count(key_of(route)) > 0, components);
  }
  out += "\n## Records\n";
  for (const auto& [name, schema] : components.items()) out += record_section(name, schema);
  return out;
}

OrderedJson json_content(const OrderedJson& schema) { return {{"application/json", {{"schema", schema}}}}; }

OrderedJson responses_of(const RouteDoc& doc, const RouteSchemas& schemas) {
  OrderedJson responses = OrderedJson::object();
  const OrderedJson error = {{"$ref", "#/components/schemas/Error"}};
  for (const int status : statuses_of(doc)) {
    OrderedJson response = {{"description", reason_phrase(status)}};
    if (status != doc.status) response["content"] = json_content(error);
    else if (!schemas.reply.is_null()) response["content"] = json_content(schemas.reply);
    else if (doc.reply_text) response["description"] = doc.reply_text;
    responses[std::to_string(status)] = std::move(response);
  }
  return responses;
}

OrderedJson operation(const Route& route, bool developer, OrderedJson& components) {
  std::string id = route.method;
  for (const char c : route.pattern) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  OrderedJson op = {{"operationId", id}, {"tags", {prefix_of(route.pattern)}}};
  if (developer) op["description"] = "Served only with DEV_MODE=true on a loopback address.";
  OrderedJson parameters = OrderedJson::array();
  for (const auto& parameter : path_parameters(route.pattern)) {
    OrderedJson entry = {{"name", parameter.name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
    if (parameter.rest_of_path) entry["description"] = "The rest of the path, slashes included.";
    parameters.push_back(std::move(entry));
  }
  if (route.doc) {
    for (const auto& parameter : route.doc->query)
      parameters.push_back({{"name", parameter.name}, {"in", "query"}, {"required", parameter.required},
                            {"schema", query_schema(parameter)}});
  }
  if (!parameters.empty()) op["parameters"] = std::move(parameters);
  if (route.doc) {
    const auto schemas = schemas_of(*route.doc, components);
    if (!schemas.body.is_null()) op["requestBody"] = {{"required", true}, {"content", json_content(schemas.body)}};
    else if (route.doc->body_text)
      op["requestBody"] = {{"required", true},
                           {"description", route.doc->body_text},
                           {"content", json_content(OrderedJson::object())}};
    op["responses"] = responses_of(*route.doc, schemas);
  } else {
    const OrderedJson error = {{"description", "An error: {\"detail\": ...}"},
                               {"content", json_content({{"$ref", "#/components/schemas/Error"}})}};
    op["responses"] = {{"2XX", {{"description", "The route's reply (not described yet)"}}}, {"default", error}};
  }
  op["x-body-limit-bytes"] = route.max_body_bytes;
  return op;
}

OrderedJson openapi(const std::vector<Route>& routes, const std::set<std::string>& developer_only) {
  OrderedJson paths = OrderedJson::object();
  OrderedJson schemas = OrderedJson::object();
  for (const auto& route : routes) {
    std::string method = route.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[openapi_path(route.pattern)][method] = operation(route, developer_only.count(key_of(route)) > 0, schemas);
  }
  schemas["Error"] = {{"type", "object"},
                      {"properties", {{"detail", {{"description", "A short sentence, or the list of a refused body's problems"}}}}},
                      {"required", {"detail"}}};
  return {{"openapi", "3.1.0"},
          {"info", {{"title", std::string(zoral::app::kAppTitle)}, {"version", std::string(zoral::app::kAppVersion)}}},
          {"servers", {{{"url", "http://127.0.0.1:8000"}}}},
          {"paths", std::move(paths)},
          {"components", {{"schemas", std::move(schemas)}}}};
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zoral-api-reference DIR\n");
    return 2;
  }
  const auto routes = served_routes(zoral::app::build_router(/*dev_mode=*/true)->routes());
  std::set<std::string> developer_only;
  for (const auto& route : routes) developer_only.insert(key_of(route));
  for (const auto& route : zoral::app::build_router(/*dev_mode=*/false)->routes()) developer_only.erase(key_of(route));
  const std::string dir = argv[1];
  const bool written = write_file(dir + "/api.md", markdown(routes, developer_only)) &&
                       write_file(dir + "/openapi.json", openapi(routes, developer_only).dump(2) + "\n");
  return written ? 0 : 1;
}
