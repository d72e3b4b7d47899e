// Reading JSON text that comes from outside the process: cloud and Google replies, sync pages,
// Granola files, MCP lines and request bodies. Copies, dumps and walks of a JSON value recurse
// once per level, so nesting is bounded before the text is parsed. Pure; no I/O.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace zoral::utils {

// Arrays and objects inside one another: far beyond any reply or record here, and shallow
// enough for every recursive copy, dump and walk on any thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Thrown for text nested deeper than kMaxJsonDepth; its text is "the reply is nested too deeply".
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep();
};

// True when arrays and objects in `text` nest deeper than `limit`; brackets inside strings do
// not count. Text that is not JSON may answer either way: the parser refuses it anyway.
bool nests_deeper_than(std::string_view text, std::size_t limit);

// `text` with every \u escape of a lone UTF-16 surrogate (half of a pair, as JavaScript writes a
// cut emoji) replaced by \ufffd, or nothing when it holds none. The text need not be JSON.
std::optional<std::string> without_lone_surrogates(std::string_view text);

// The JSON value of `text`, or a discarded value when `text` is not JSON. A lone surrogate escape
// reads as U+FFFD. Throws JsonTooDeep, before anything is parsed, when the text nests deeper than
// kMaxJsonDepth. Defined for nlohmann::json and nlohmann::ordered_json; both take time linear in
// the text.
template <class Json>
Json parse_outside_json(std::string_view text);

// Adds members to an ordered object in linear time: the ordered kind looks every key up with a
// linear search, so an object of n members built key by key costs n*n/2 comparisons (65 s for
// a reply of 100,000 keys). A repeated key keeps its first place and takes the last value.
class OrderedMembers {
 public:
  // `object` must be an empty object and outlive this; nothing else may add to it meanwhile.
  explicit OrderedMembers(nlohmann::ordered_json& object);
  // The value under `key`, null when new. Valid until the next call.
  nlohmann::ordered_json& slot(std::string key);

 private:
  nlohmann::ordered_json::object_t* members_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A number from outside as T, or nothing when `value` is no number or T cannot hold it: an
// integer must lie in T's range; a floating-point value must be finite and lie in T's range, its
// fraction dropped when T is integral. Reading such a number with get<T>() is undefined.
template <class T, class Json>
std::optional<T> checked_number(const Json& value) {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    if constexpr (std::is_integral_v<T>) return std::in_range<T>(number) ? std::optional<T>(T(number)) : std::nullopt;
    else return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.template get<std::int64_t>();
    if constexpr (std::is_integral_v<T>) return std::in_range<T>(number) ? std::optional<T>(T(number)) : std::nullopt;
    else return static_cast<T>(number);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.template get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  if constexpr (std::is_integral_v<T>) {
    // Both bounds are powers of two, exact as doubles: T holds every value in [low, high).
    const double low = std::is_signed_v<T> ? -std::ldexp(1.0, std::numeric_limits<T>::digits) : 0.0;
    const double high = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (!(number > low - 1.0 && number < high)) return std::nullopt;
    return static_cast<T>(number);
  } else {
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(number);
  }
}

}  // namespace zoral::utils
