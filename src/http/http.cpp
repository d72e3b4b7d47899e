// Requests, replies and the error family: the parts of http.hpp that are not routing.
#include "http/http.hpp"

#include <strings.h>

#include <algorithm>

#include "utils/json_writer.hpp"
#include "utils/outside_json.hpp"

namespace zoral::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because string views need not end in a null byte; equal sizes
  // keep strncasecmp within both and stop "Host" from matching "Hostname".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const { return find_header(headers, name); }

// header() shows only the first match, so a repeated header is noticed only by counting; the Host
// check relies on this.
std::size_t Request::header_count(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(), [&](const auto& header) { return iequals(header.first, name); });
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  // Unlike header names, query names are compared with letter case. A parameter sent with no value
  // yields an empty string, which differs from an absent one.
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string> Request::query_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : query)
    if (key == name) values.push_back(value);
  return values;
}

const std::string& Request::param(std::string_view name) const {
  auto it = path_params.find(name);
  // A missing name means that handler and route pattern disagree, not that the client erred, so
  // this is no HttpError and the router answers it with 500.
  if (it == path_params.end()) throw std::logic_error("route has no path parameter " + std::string(name));
  return it->second;
}

// The pointer leads into form_parts and lasts only while that vector is unchanged; of several
// parts with one name the first is returned.
const FormPart* Request::form_part(std::string_view name) const {
  for (const auto& part : form_parts)
    if (part.name == name) return &part;
  return nullptr;
}

Json Request::json_body() const {
  // Checked before parsing so that an absent body is reported as a missing field, not as bad
  // syntax. A multipart request also ends here, since its body stays empty.
  if (body.empty()) throw ValidationError({missing_field(Json::array({"body"}))});
  Json parsed;
  try {
    parsed = utils::parse_outside_json<Json>(body);
  } catch (const utils::JsonTooDeep&) {
    throw ValidationError(Json::array({"body"}),
                          "JSON nested deeper than " + std::to_string(utils::kMaxJsonDepth) + " levels", "json_invalid");
  }
  // Bad syntax arrives as a discarded value, not as an exception, so it needs this check besides
  // the catch above.
  if (parsed.is_discarded()) throw ValidationError(Json::array({"body"}), "JSON decode error", "json_invalid");
  return parsed;
}

// Only content counts, not part names or file names: two parts of 3 and 5 bytes give 8. The router
// compares this sum with the route's limit before it runs the handler.
std::size_t Request::content_bytes() const {
  std::size_t bytes = body.size();
  for (const auto& part : form_parts) bytes += part.data.size();
  return bytes;
}

Response& Response::with_header(std::string name, std::string value) {
  // Appends without looking for an earlier header of that name, so setting one twice sends it
  // twice.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response Response::json(const Json& value, int status) { return text(utils::reply_text(value), "application/json", status); }

Response Response::json_ordered(const nlohmann::ordered_json& value, int status) {
  return text(utils::reply_text(value), "application/json", status);
}

Response Response::no_content() {
  Response r;
  r.status = 204;
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Only the path is recorded; nothing here opens the file or checks that it exists, and the status
// stays at the default 200.
Response Response::file_reply(std::filesystem::path path, std::string content_type) {
  Response r;
  r.file = std::move(path);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// A string detail becomes the what() text without JSON quotes; other kinds are dumped as JSON. The
// base class is initialised before detail_, so detail is read before it is moved from.
HttpError::HttpError(int status, Json detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
      status_(status),
      detail_(std::move(detail)) {}

namespace {

Json issues_to_json(const std::vector<ValidationIssue>& issues) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json list = Json::array();
  for (const auto& issue : issues) list.push_back({{"loc", issue.loc}, {"msg", issue.msg}, {"type", issue.type}});
  return list;
}

}  // namespace

ValidationIssue missing_field(Json loc) { return {std::move(loc), "Field required", "missing"}; }

ValidationError::ValidationError(std::vector<ValidationIssue> issues) : HttpError(422, issues_to_json(issues)) {}

ValidationError::ValidationError(Json loc, std::string msg, std::string type)
    : ValidationError(std::vector<ValidationIssue>{{std::move(loc), std::move(msg), std::move(type)}}) {}

}  // namespace zoral::http
