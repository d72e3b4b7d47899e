// Body and path helpers of the endpoint operations.
#include "ai/cloud_body.hpp"

#include "http/url.hpp"
#include "utils/text.hpp"

namespace zoral::ai::cloud_body {

// Shapes the parts of a request without keeping any state. The helpers differ in what they do with
// absent input: a member may become null, be left out, or turn into an empty list, so choosing one
// decides what the service sees.
std::string first_chars(std::string_view text, std::size_t max_code_points) {
  return std::string(utils::truncate_code_points(text, max_code_points));
}

CloudJson text_or_null(const std::optional<std::string>& text) { return text ? CloudJson(*text) : CloudJson(nullptr); }

bool is_given(const CloudJson& value) {
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();  // null and empty lists or mappings are empty; numbers and booleans are not
}

// Zero and false count as given and are added; null, "", [] and {} leave the body untouched.
void add_when_given(CloudJson& body, std::string_view key, const CloudJson& value) {
  if (is_given(value)) body[std::string(key)] = value;
}

CloudJson first_items(const std::vector<std::string>& items, std::size_t count) {
  CloudJson list = CloudJson::array();
  for (std::size_t i = 0; i < items.size() && i < count; ++i) list.push_back(items[i]);
  return list;
}

CloudJson first_items(const CloudJson& items, std::size_t count) {
  CloudJson list = CloudJson::array();
  if (!items.is_array()) return list;
  for (std::size_t i = 0; i < items.size() && i < count; ++i) list.push_back(items[i]);
  return list;
}

// Only the top level is filtered: {"a": null, "b": {"c": null}} becomes {"b": {"c": null}}.
// Anything but a mapping gives an empty one.
CloudJson without_nulls(const CloudJson& mapping) {
  CloudJson kept = CloudJson::object();
  if (!mapping.is_object()) return kept;
  for (auto member = mapping.begin(); member != mapping.end(); ++member)
    if (!member.value().is_null()) kept[member.key()] = member.value();
  return kept;
}

std::string path_segment(std::string_view id) {
  // Percent-encoding normally leaves points alone, so these two ids need their own cases.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return http::percent_encode(id);
}

}  // namespace zoral::ai::cloud_body
