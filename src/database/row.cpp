// Row look-up by column name and the optional readers of Value.
// Pure data code; no database access here.
#include "database/row.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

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
  // Overwriting in place leaves the column at its first position, so setting a, b, then a again
  // still iterates a, b.
  if (Value* existing = find(name)) {
    *existing = std::move(value);
    return;
  }
  // The list may be shared with other rows of the result, so the new name goes into a private
  // copy. With a shared list {a, b}, adding c gives this row {a, b, c} while its siblings still
  // see {a, b}.
  auto names = names_ ? std::make_shared<std::vector<std::string>>(*names_) : std::make_shared<std::vector<std::string>>();
  names->push_back(std::move(name));
  names_ = std::move(names);
  values_.push_back(std::move(value));
}

const Value* Row::find(std::string_view name) const {
  if (!names_) return nullptr;
  const auto found = std::find(names_->begin(), names_->end(), name);
  // The name's index is also the value's index, so both vectors must keep the same order and
  // length.
  return found == names_->end() ? nullptr : &values_[static_cast<std::size_t>(found - names_->begin())];
}

Value* Row::find(std::string_view name) { return const_cast<Value*>(std::as_const(*this).find(name)); }

const Value& Row::operator[](std::string_view name) const {
  if (const Value* value = find(name)) return *value;
  throw std::out_of_range("No column named " + std::string(name));
}

}  // namespace zoral::database
