// The nesting pre-scan and the bounded parse of JSON from outside.
// Pure functions; no I/O.
#include "utils/outside_json.hpp"

namespace zoral::utils {

JsonTooDeep::JsonTooDeep() : std::runtime_error("the reply is nested too deeply") {}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\')
        ++pos;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

template <class Json>
Json parse_outside_json(std::string_view text) {
  if (nests_deeper_than(text, kMaxJsonDepth)) throw JsonTooDeep();
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

template nlohmann::json parse_outside_json<nlohmann::json>(std::string_view text);
template nlohmann::ordered_json parse_outside_json<nlohmann::ordered_json>(std::string_view text);

}  // namespace zoral::utils
