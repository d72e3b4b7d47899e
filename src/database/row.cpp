// Row look-up by column name and the optional readers of Value.
// Pure data code; no database access here.
#include "database/row.hpp"

#include <algorithm>
#include <stdexcept>

namespace zoral::database {

std::optional<std::int64_t> Value::as_optional_int() const {
  if (is_null()) return std::nullopt;
  return as_int();
}

std::optional<std::string> Value::as_optional_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

void Row::set(std::string name, Value value) {
  auto same_name = [&](const Entry& entry) { return entry.first == name; };
  if (auto it = std::find_if(entries_.begin(), entries_.end(), same_name); it != entries_.end()) {
    it->second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

const Value* Row::find(std::string_view name) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.first == name; });
  return it == entries_.end() ? nullptr : &it->second;
}

const Value& Row::operator[](std::string_view name) const {
  if (const Value* value = find(name)) return *value;
  throw std::out_of_range("No column named " + std::string(name));
}

}  // namespace zoral::database
