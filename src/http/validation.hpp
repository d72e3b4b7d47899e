// Request-record validation: a reader that collects every problem of a JSON body into one 422
// answer, filling plain values and the tri-state Field<T> of partial updates.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http.hpp"
#include "utils/field.hpp"

namespace zoral::http {

// Converts one JSON value to T, strictly (no "5" for 5); nothing when the type is wrong.
// Supported: std::string, bool, int, std::int64_t, double, Json, std::vector<std::string>.
template <class T>
std::optional<T> convert_json(const Json& value);

// The message and type of a 422 item for a wrong value of type T.
template <class T>
ValidationIssue type_issue(Json loc);

// Reads the fields of one JSON object, collecting problems; finish() throws them all as one 422.
class BodyReader {
 public:
  // A body that is not a JSON object is itself a problem ("body" location).
  // The reader keeps a reference to the body, which must outlive it.
  explicit BodyReader(const Json& body, std::string location = "body");
  BodyReader(const Json&& body, std::string location = "body") = delete;

  template <class T>
  std::optional<T> required(std::string_view key);
  // Absent and null both give nothing.
  template <class T>
  std::optional<T> optional(std::string_view key);
  template <class T>
  utils::Field<T> field(std::string_view key);

  bool has(std::string_view key) const;
  // The sent value of `key` when it is a text; nothing otherwise (absent, null, another type).
  const std::string* sent_text(std::string_view key) const;
  void add_issue(std::string_view key, std::string msg, std::string type);
  void finish() const;

 private:
  const Json* lookup(std::string_view key) const;
  template <class T>
  std::optional<T> read(std::string_view key, const Json& value);

  const Json& body_;
  std::string location_;
  std::vector<ValidationIssue> issues_;
};

// ---- implementation of the templates ----

// A JSON number as the integer type T, only when it is whole and T holds it: a huge, fractional or
// out-of-range number is refused, never narrowed (converting such a double is undefined behaviour).
template <class T>
std::optional<T> convert_integer(const Json& value) {
  using Limits = std::numeric_limits<T>;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(Limits::max())) return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= static_cast<std::int64_t>(Limits::min()) && number <= static_cast<std::int64_t>(Limits::max())) {
      return static_cast<T>(number);
    }
  } else if (value.is_number_float()) {
    // Limits::max() + 1 is a power of two, so it and min() are exact as doubles; NaN fails both tests.
    const double number = value.get<double>();
    const double upper = static_cast<double>(Limits::max() / 2 + 1) * 2.0;
    if (number >= static_cast<double>(Limits::min()) && number < upper && number == std::trunc(number)) {
      return static_cast<T>(number);
    }
  }
  return std::nullopt;
}

template <class T>
std::optional<T> convert_json(const Json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_string()) return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_boolean()) return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return convert_integer<T>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (value.is_number()) return value.get<T>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& item : value) {
      if (!item.is_string()) return std::nullopt;
      items.push_back(item.get<std::string>());
    }
    return items;
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
  return std::nullopt;
}

template <class T>
ValidationIssue type_issue(Json loc) {
  if constexpr (std::is_same_v<T, std::string>) return {std::move(loc), "Input should be a valid string", "string_type"};
  else if constexpr (std::is_same_v<T, bool>) return {std::move(loc), "Input should be a valid boolean", "bool_type"};
  else if constexpr (std::is_integral_v<T>) return {std::move(loc), "Input should be a valid integer", "int_type"};
  else if constexpr (std::is_floating_point_v<T>) return {std::move(loc), "Input should be a valid number", "float_type"};
  else return {std::move(loc), "Input should be a valid list", "list_type"};
}

template <class T>
std::optional<T> BodyReader::read(std::string_view key, const Json& value) {
  auto converted = convert_json<T>(value);
  if (!converted) issues_.push_back(type_issue<T>(Json::array({location_, key})));
  return converted;
}

template <class T>
std::optional<T> BodyReader::required(std::string_view key) {
  const Json* value = lookup(key);
  if (!value || value->is_null()) {
    if (!value && body_.is_object()) issues_.push_back(missing_field(Json::array({location_, key})));
    else if (value) issues_.push_back(type_issue<T>(Json::array({location_, key})));
    return std::nullopt;
  }
  return read<T>(key, *value);
}

template <class T>
std::optional<T> BodyReader::optional(std::string_view key) {
  const Json* value = lookup(key);
  if (!value || value->is_null()) return std::nullopt;
  return read<T>(key, *value);
}

template <class T>
utils::Field<T> BodyReader::field(std::string_view key) {
  const Json* value = lookup(key);
  if (!value) return {};
  if (value->is_null()) return utils::Field<T>::null();
  auto converted = read<T>(key, *value);
  return converted ? utils::Field<T>::of(std::move(*converted)) : utils::Field<T>{};
}

}  // namespace zoral::http
