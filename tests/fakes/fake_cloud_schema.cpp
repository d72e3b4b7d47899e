// How the fake cloud service finds the row of a request and checks its body the way the real
// service's schema would: required members, their types, and the caps the client promises.
// A breach answers 422 with a detail naming the member.
#include <vector>

#include "fakes/fake_cloud.hpp"
#include "http/url.hpp"
#include "utils/text.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The percent-decoded {id} when `path` fits `pattern`; an empty text for a pattern without one.
std::optional<std::string> match(std::string_view pattern, std::string_view path) {
  const auto wanted = segments(pattern);
  const auto given = segments(path);
  if (wanted.size() != given.size()) return std::nullopt;
  std::string id;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] == "{id}") {
      auto decoded = http::percent_decode(given[i], false);
      if (!decoded || decoded->empty()) return std::nullopt;
      id = std::move(*decoded);
    } else if (wanted[i] != given[i]) {
      return std::nullopt;
    }
  }
  return id;
}

bool has_type(const Json& value, MemberType type) {
  switch (type) {
    case MemberType::text:
      return value.is_string();
    case MemberType::text_or_null:
      return value.is_string() || value.is_null();
    case MemberType::number:
      return value.is_number();
    case MemberType::integer:
      return value.is_number_integer();
    case MemberType::boolean:
      return value.is_boolean();
    case MemberType::list:
      return value.is_array();
    case MemberType::texts:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
    case MemberType::object:
      return value.is_object();
    case MemberType::object_or_null:
      return value.is_object() || value.is_null();
    case MemberType::any:
      return true;
  }
  return false;
}

// The size a cap applies to: a text's characters or a list's items.
std::size_t measured(const Json& value) {
  if (value.is_string()) return utils::code_point_length(value.get_ref<const std::string&>());
  return value.is_array() ? value.size() : 0;
}

// The first breach of `body` against `endpoint`'s schema, as the 422 detail.
std::optional<std::string> breach(const FakeEndpoint& endpoint, const Json& body) {
  if (!body.is_object()) return "The body must be a JSON object";
  if (endpoint.empty_body && !body.empty()) return "The body must be exactly {}";
  for (const auto& member : endpoint.body) {
    const auto found = body.find(member.name);
    if (found == body.end()) {
      if (member.required) return member.name + " is required";
      continue;
    }
    if (!has_type(*found, member.type)) return member.name + " has the wrong type";
    if (member.max && measured(*found) > member.max)
      return member.name + " is longer than " + std::to_string(member.max);
  }
  return std::nullopt;
}

bool carries_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

std::optional<std::pair<const FakeEndpoint*, std::string>> find_fake_endpoint(std::string_view method,
                                                                              std::string_view path) {
  for (const auto& endpoint : fake_cloud_endpoints()) {
    if (endpoint.method != method) continue;
    if (auto id = match(endpoint.path, path)) return std::make_pair(&endpoint, std::move(*id));
  }
  return std::nullopt;
}

http::Response answer_fake_endpoint(const FakeEndpoint& endpoint, const std::string& id,
                                    const ReceivedRequest& received, FakeCloudState& state) {
  Json body = nullptr;
  if (carries_body(endpoint.method)) {
    body = Json::parse(received.body, nullptr, false);
    if (auto problem = breach(endpoint, body)) return http::Response::json({{"detail", *problem}}, 422);
  }
  return endpoint.handler(FakeCall{received, body, id, state});
}

}  // namespace zoral::test
