// zoral-api-reference: writes the HTTP API reference, docs/api.md and the OpenAPI 3.1 document
// docs/openapi.json, from the back end's own route table (every route set, the developer routes
// included), so the reference lists exactly what the router serves. Usage: zoral-api-reference DIR.
// Writes only the two files in DIR; opens no database and starts nothing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace {

using Route = zoral::http::Router::RouteInfo;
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

std::string markdown(const std::vector<Route>& routes, const std::set<std::string>& developer_only) {
  std::string out =
      "# HTTP API reference\n\n"
      "Generated from the back end's route table by `zoral-api-reference`; `scripts/check-api-reference.py` "
      "fails when it differs from the program and rewrites it with `--write`. Do not edit it by hand.\n\n"
      "The back end serves on `http://127.0.0.1:8000` (or the `--host` and `--port` given) and answers JSON, "
      "but for stored files and the Google sign-in redirect. Errors answer "
      "`{\"detail\": \"Short sentence\"}` with their status; a request body that its record refuses answers 422 "
      "with `{\"detail\": [{\"loc\": [...], \"msg\": \"...\", \"type\": \"...\"}]}`; an unknown path 404, a known "
      "path with another method 405, a body above the route's limit 413, an unexpected failure 500. A trailing "
      "slash is not significant. Routes marked *developer* are served only with `DEV_MODE=true` on a loopback "
      "address. The machine-readable form of this list is `openapi.json` beside it.\n";
  std::string section;
  for (const auto& route : routes) {
    if (const auto prefix = prefix_of(route.pattern); prefix != section) {
      section = prefix;
      out += "\n## " + section + "\n\n| method | path | path parameters | body limit |\n|---|---|---|---|\n";
    }
    std::string parameters;
    for (const auto& parameter : path_parameters(route.pattern))
      parameters += (parameters.empty() ? "`" : ", `") + parameter.name + "`" + (parameter.rest_of_path ? " (rest of the path)" : "");
    out += "| " + route.method + " | `" + route.pattern + "`" + (developer_only.count(key_of(route)) ? " *developer*" : "") +
           " | " + parameters + " | " + size_text(route.max_body_bytes) + " |\n";
  }
  return out;
}

OrderedJson operation(const Route& route, bool developer) {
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
  if (!parameters.empty()) op["parameters"] = std::move(parameters);
  const OrderedJson error = {{"description", "An error: {\"detail\": ...}"},
                             {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}};
  op["responses"] = {{"2XX", {{"description", "The route's reply"}}}, {"default", error}};
  op["x-body-limit-bytes"] = route.max_body_bytes;
  return op;
}

OrderedJson openapi(const std::vector<Route>& routes, const std::set<std::string>& developer_only) {
  OrderedJson paths = OrderedJson::object();
  for (const auto& route : routes) {
    std::string method = route.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[openapi_path(route.pattern)][method] = operation(route, developer_only.count(key_of(route)) > 0);
  }
  return {{"openapi", "3.1.0"},
          {"info", {{"title", std::string(zoral::app::kAppTitle)}, {"version", std::string(zoral::app::kAppVersion)}}},
          {"servers", {{{"url", "http://127.0.0.1:8000"}}}},
          {"paths", std::move(paths)},
          {"components",
           {{"schemas",
             {{"Error",
               {{"type", "object"},
                {"properties", {{"detail", {{"description", "A short sentence, or the list of a refused body's problems"}}}}},
                {"required", {"detail"}}}}}}}}};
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
