// The one UPDATE builder of partial updates: the sent fields of a record become column writes,
// written in one statement. Column names come only from the services' own fixed lists.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "utils/field.hpp"

namespace zoral::database {

struct ColumnWrite {
  std::string_view column;  // a literal of the calling service, never outside input
  database::Value value;
};

// Adds the write of `field` when its key was sent: its value, or NULL for an explicit null.
template <class T>
void add_if_sent(std::vector<ColumnWrite>& writes, std::string_view column, const utils::Field<T>& field) {
  if (!field.present()) return;
  auto& write = writes.emplace_back();
  write.column = column;
  if (field.has_value()) write.value = database::Value(field.value());
}

// Adds the write of `value` when it holds one (records whose nulls are ignored).
template <class T>
void add_if_given(std::vector<ColumnWrite>& writes, std::string_view column, const std::optional<T>& value) {
  if (!value) return;
  auto& write = writes.emplace_back();
  write.column = column;
  write.value = database::Value(*value);
}

// UPDATE `table` SET <writes> WHERE id = ?; answers the number of changed rows. `writes` must
// not be empty.
int update_columns(database::Connection& connection, std::string_view table, const std::vector<ColumnWrite>& writes,
                   const std::string& id);

}  // namespace zoral::database
