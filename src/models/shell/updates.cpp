// Parsing of the release manifest and the update-check request, and the reply's JSON form.
#include "models/shell/updates.hpp"

#include <stdexcept>

#include "http/validation.hpp"
#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::shell {
namespace {

using nlohmann::json;

// Builds the exception text from the field's path and the complaint, as in "latest.version: field
// required". Because it never returns, the callers below can use the iterator straight after their
// check without an else branch.
[[noreturn]] void invalid(const std::string& where, const std::string& what) {
  throw std::invalid_argument(where + ": " + what);
}

// A null value counts as present but mistyped, so it is refused here, unlike in optional_field. An
// empty string passes.
std::string required_text(const json& object, const std::string& key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end()) invalid(where + "." + key, "field required");
  if (!found->is_string()) invalid(where + "." + key, "should be a string");
  return found->get<std::string>();
}

// An absent or null key gives the fallback.
template <class T>
T optional_field(const json& object, const std::string& key, T fallback, bool (json::*is_kind)() const noexcept,
                 const char* kind) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fallback;
  // The predicate has to run before get, which converts between number kinds: without it a
  // rollout_percent of 12.5 would be cut to 12 instead of being refused.
  if (!((*found).*is_kind)()) invalid("latest." + key, std::string("should be ") + kind);
  return found->get<T>();
}

std::map<std::string, PlatformInfo> parse_platforms(const json& latest) {
  std::map<std::string, PlatformInfo> platforms;
  auto found = latest.find("platforms");
  if (found == latest.end() || found->is_null()) return platforms;
  if (!found->is_object()) invalid("latest.platforms", "should be an object");
  for (const auto& [key, entry] : found->items()) {
    const std::string where = "latest.platforms." + key;
    if (!entry.is_object()) invalid(where, "should be an object");
    // Braced initialisers run left to right, so an entry lacking both members is reported for its
    // url.
    platforms[key] = {required_text(entry, "url", where), required_text(entry, "signature", where)};
  }
  return platforms;
}

}  // namespace

ReleaseConfig ReleaseConfig::parse(const json& latest) {
  if (!latest.is_object()) invalid("latest", "should be an object");
  ReleaseConfig release;
  release.version = required_text(latest, "version", "latest");
  // is_number_integer goes by how the number was written: 25 is accepted, 25.0 is refused.
  release.rollout_percent =
      optional_field<long long>(latest, "rollout_percent", 100, &json::is_number_integer, "a whole number");
  // Read by hand rather than through optional_field, so that an absent or null minimum stays
  // nullopt and can be told apart from an empty string.
  if (auto min = latest.find("min_version"); min != latest.end() && !min->is_null()) {
    if (!min->is_string()) invalid("latest.min_version", "should be a string or null");
    release.min_version = min->get<std::string>();
  }
  release.release_notes = optional_field<std::string>(latest, "release_notes", "", &json::is_string, "a string");
  release.released_at = optional_field<std::string>(latest, "released_at", "", &json::is_string, "a string");
  release.platforms = parse_platforms(latest);
  return release;
}

UpdateCheckRequest UpdateCheckRequest::parse(const http::Json& body) { return parse_body<UpdateCheckRequest>(body); }

nlohmann::ordered_json UpdateResponse::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::shell
