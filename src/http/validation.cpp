// Request-record validation helpers that are not templates.
#include "http/validation.hpp"

namespace zoral::http {

// Gathers the problems of one JSON body instead of stopping at the first: the constructor and the
// typed reads append issues, and finish throws them together, so callers must reach finish before
// they rely on the values read.
BodyReader::BodyReader(const Json& body, std::string location) : body_(body), location_(std::move(location)) {
  if (!body_.is_object())
    issues_.push_back({Json::array({location_}),
                       "Input should be a valid dictionary or object to extract fields from", "model_attributes_type"});
}

const Json* BodyReader::lookup(std::string_view key) const {
  // The constructor has already reported a body that is no object, so its keys just read as
  // absent.
  if (!body_.is_object()) return nullptr;
  auto it = body_.find(key);
  return it == body_.end() ? nullptr : &*it;
}

bool BodyReader::has(std::string_view key) const { return lookup(key) != nullptr; }

const std::string* BodyReader::sent_text(std::string_view key) const {
  const Json* value = lookup(key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

void BodyReader::add_issue(std::string_view key, std::string msg, std::string type) {
  issues_.push_back({Json::array({location_, key}), std::move(msg), std::move(type)});
}

void BodyReader::finish() const {
  if (!issues_.empty()) throw ValidationError(issues_);
}

}  // namespace zoral::http
