// Request-record validation helpers that are not templates.
#include "http/validation.hpp"

#include <charconv>

namespace zoral::http {

BodyReader::BodyReader(const Json& body, std::string location) : body_(body), location_(std::move(location)) {
  if (!body_.is_object())
    issues_.push_back({Json::array({location_}),
                       "Input should be a valid dictionary or object to extract fields from", "model_attributes_type"});
}

const Json* BodyReader::lookup(std::string_view key) const {
  if (!body_.is_object()) return nullptr;
  auto it = body_.find(key);
  return it == body_.end() ? nullptr : &*it;
}

bool BodyReader::has(std::string_view key) const { return lookup(key) != nullptr; }

void BodyReader::add_issue(std::string_view key, std::string msg, std::string type) {
  issues_.push_back({Json::array({location_, key}), std::move(msg), std::move(type)});
}

void BodyReader::finish() const {
  if (!issues_.empty()) throw ValidationError(issues_);
}

namespace {

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

[[noreturn]] void throw_query_issue(std::string_view name, std::string msg, std::string type) {
  throw ValidationError(Json::array({"query", name}), std::move(msg), std::move(type));
}

}  // namespace

std::optional<std::int64_t> query_optional_int(const Request& request, std::string_view name) {
  auto text = request.query_value(name);
  if (!text) return std::nullopt;
  auto value = parse_int(*text);
  if (!value) throw_query_issue(name, "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
  return value;
}

std::int64_t query_int(const Request& request, std::string_view name, std::int64_t fallback,
                       std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
  auto value = query_optional_int(request, name);
  if (!value) return fallback;
  if (min && *value < *min)
    throw_query_issue(name, "Input should be greater than or equal to " + std::to_string(*min), "greater_than_equal");
  if (max && *value > *max)
    throw_query_issue(name, "Input should be less than or equal to " + std::to_string(*max), "less_than_equal");
  return *value;
}

bool query_bool(const Request& request, std::string_view name, bool fallback) {
  auto text = request.query_value(name);
  if (!text) return fallback;
  std::string lowered;
  for (char c : *text) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lowered == "true" || lowered == "1" || lowered == "yes" || lowered == "on") return true;
  if (lowered == "false" || lowered == "0" || lowered == "no" || lowered == "off") return false;
  throw_query_issue(name, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
}

}  // namespace zoral::http
