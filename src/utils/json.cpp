// dump_spaced_ascii: nlohmann's compact ASCII dump with a space after each separator.
// Pure functions; no I/O.
#include "utils/json.hpp"

namespace zoral::utils {
namespace {

// In the compact ASCII form every ',' and ':' outside a string literal is a separator.
std::string space_separators(const std::string& compact) {
  std::string spaced;
  spaced.reserve(compact.size() + compact.size() / 8);
  bool in_string = false;
  bool escaped = false;
  for (char c : compact) {
    spaced += c;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      spaced += ' ';
    }
  }
  return spaced;
}

template <typename Json>
std::string dump(const Json& value) {
  return space_separators(value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string dump_spaced_ascii(const nlohmann::json& value) { return dump(value); }

std::string dump_spaced_ascii(const nlohmann::ordered_json& value) { return dump(value); }

}  // namespace zoral::utils
