// The record of a settings change: the key from the path and the new value from the body,
// which is also the reply. Parsing and validation only; no database access.
#pragma once

#include <string>

#include "http/http.hpp"

namespace zoral::models::shell {

struct SettingUpdate {
  std::string key;
  http::Json value;  // an object, a text, a whole number or a boolean

  // {"key": ..., "value": ...}
  http::Json to_json() const;
};

// The body is the value itself. Any other kind of value (array, fractional number, null) and
// an empty body answer 422; a number written with a zero fraction counts as whole.
SettingUpdate parse_setting_update(const http::Request& request);

}  // namespace zoral::models::shell
