// Reading tool arguments with the project's own trimming and date rules.
#include "mcp/arguments.hpp"

#include <algorithm>

#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::mcp {
namespace {

// Reads typed values out of one tool call's JSON object. The readers look a name up through find,
// directly or by way of another reader, and find folds an absent key and a null into one null
// pointer, so the reader picks its own empty result. A value of the wrong type ends in wrong_type,
// which throws; date answers nothing instead.
[[noreturn]] void wrong_type(std::string_view name, std::string_view expected) {
  throw ArgumentError("Argument '" + std::string(name) + "' must be " + std::string(expected));
}

}  // namespace

// A list or a bare string also becomes an empty object, so find can look up keys without checking
// the type first.
Arguments::Arguments(nlohmann::json arguments)
    : arguments_(arguments.is_object() ? std::move(arguments) : nlohmann::json::object()) {}

const nlohmann::json* Arguments::find(std::string_view name) const {
  const auto found = arguments_.find(name);
  if (found == arguments_.end() || found->is_null()) return nullptr;
  // The pointer leads into arguments_ and is good only while this object lives.
  return &*found;
}

std::string Arguments::text(std::string_view name) const { return utils::trim(raw_text(name)); }

std::string Arguments::raw_text(std::string_view name) const {
  const auto* value = find(name);
  if (!value) return "";
  if (!value->is_string()) wrong_type(name, "a string");
  return value->get<std::string>();
}

std::optional<std::int64_t> Arguments::integer(std::string_view name) const {
  const auto* value = find(name);
  if (!value) return std::nullopt;
  // An unsigned value above INT64_MAX would turn negative in the conversion, so
  // 9223372036854775808 is refused; so is 5.0, which is held as a float.
  if (value->is_number_integer() && (!value->is_number_unsigned() || value->get<std::uint64_t>() <= INT64_MAX)) {
    return value->get<std::int64_t>();
  }
  wrong_type(name, "an integer");
}

std::vector<std::string> Arguments::text_list(std::string_view name) const {
  const auto* value = find(name);
  if (!value) return {};
  if (!value->is_array()) wrong_type(name, "a list of strings");
  std::vector<std::string> items;
  for (const auto& item : *value) {
    if (!item.is_string()) wrong_type(name, "a list of strings");
    items.push_back(utils::trim(item.get_ref<const std::string&>()));
  }
  return items;
}

std::optional<std::string> Arguments::date(std::string_view name) const {
  const auto* value = find(name);
  if (!value || !value->is_string()) return std::nullopt;
  return utils::iso_date(value->get_ref<const std::string&>());
}

std::int64_t Arguments::limit(std::string_view name, std::int64_t fallback, std::int64_t max) const {
  // The fallback is clamped too. `max` must be at least 1, because std::clamp is undefined when
  // its bounds cross.
  return std::clamp(integer(name).value_or(fallback), std::int64_t{1}, max);
}

}  // namespace zoral::mcp
