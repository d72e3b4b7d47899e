// Parsing of the settings change record.
#include "models/shell/settings.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace zoral::models::shell {
namespace {

// A number written with a zero fraction (5.0) is a whole number.
std::optional<std::int64_t> whole_number(const http::Json& value) {
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  // NaN fails the first test because it differs from itself; infinity passes it and is stopped by
  // the bound. The bound of 2^63 keeps the cast below within int64 range, outside which it is
  // undefined.
  if (std::trunc(number) != number || std::abs(number) >= 0x1p63) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// Integers are returned unchanged before whole_number is tried, so only floats reach it: 5.0 is
// stored as 5, while 5.5, null and arrays end in the validation error.
http::Json setting_value(const http::Json& body) {
  if (body.is_object() || body.is_string() || body.is_boolean() || body.is_number_integer()) return body;
  if (const auto number = whole_number(body)) return *number;
  throw http::ValidationError(http::Json::array({"body"}),
                              "Input should be an object, a string, a whole number or a boolean", "setting_type");
}

}  // namespace

http::Json SettingUpdate::to_json() const { return {{"key", key}, {"value", value}}; }

SettingUpdate parse_setting_update(const http::Request& request) {
  return {request.param("key"), setting_value(request.json_body())};
}

}  // namespace zoral::models::shell
