// Records that list their reply fields once. Such a record has
//   template <class Fields> void fields(Fields& out) const { out("id", id)("title", title)...; }
// naming each field in reply order (out.splice(other) takes in another record's fields at that
// place; out.named(name, value) writes a field whose name comes from data). From that one list
// come both its JSON tree (record_tree, behind to_json) and its reply text written straight into
// a utils::JsonWriter (records_text), which spares list replies the tree's allocations and a
// second pass over it. Both read the same. A record whose fields are all columns of its stored
// row is read from that row through the same list (record_from_row). Pure; no I/O.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/row.hpp"
#include "models/base.hpp"
#include "utils/json_writer.hpp"

namespace zoral::models {

// Writes `value` to `out` (a utils::JsonWriter or utils::JsonTreeWriter). A field's value may be a
// text, a bool, a whole or floating number, a stored time (the reply form), a column value as
// stored (a blob as null), a JSON tree, a record that lists its fields, or an optional (null when
// empty), vector or std::reference_wrapper of any of these.
template <class Out, class T>
void write_value(Out& out, const T& value);

// What a record's fields() is handed: each call writes one field.
template <class Out>
class FieldWriter {
 public:
  explicit FieldWriter(Out& out) : out_(out) {}

  // A field whose name is written into the program (a literal or a utils::FieldName).
  template <class T>
  FieldWriter& operator()(const utils::FieldName& name, const T& value) {
    out_.plain_key(name);
    write_value(out_, value);
    return *this;
  }
  // A field whose name comes from data (a column's name), escaped as any text.
  template <class T>
  FieldWriter& named(std::string_view name, const T& value) {
    out_.key(name);
    write_value(out_, value);
    return *this;
  }
  // The fields of `record` at this place, for a record that extends another.
  template <class Record>
  FieldWriter& splice(const Record& record) {
    record.fields(*this);
    return *this;
  }

 private:
  Out& out_;
};

template <class T>
concept ListsFields = requires(const T& record, FieldWriter<utils::JsonWriter>& out) { record.fields(out); };

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_reference = false;
template <class T>
inline constexpr bool is_reference<std::reference_wrapper<T>> = true;
}  // namespace detail

template <class Out, class T>
void write_value(Out& out, const T& value) {
  if constexpr (ListsFields<T>) {
    out.begin_object();
    FieldWriter<Out> fields(out);
    value.fields(fields);
    out.end_object();
  } else if constexpr (detail::is_optional<T>) {
    if (value) write_value(out, *value);
    else out.null();
  } else if constexpr (detail::is_reference<T>) {
    write_value(out, value.get());
  } else if constexpr (detail::is_vector<T>) {
    out.begin_array();
    for (const auto& item : value) write_value(out, item);
    out.end_array();
  } else if constexpr (std::same_as<T, utils::DateTime>) {
    out.string(datetime_text(value).view());
  } else if constexpr (std::same_as<T, database::Value>) {
    if (value.is_int()) out.integer(value.as_int());
    else if (value.is_double()) out.number(value.as_double());
    else if (value.is_text()) out.string(value.as_text());
    else out.null();
  } else if constexpr (std::same_as<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::integral<T>) {
    out.integer(value);
  } else if constexpr (std::floating_point<T>) {
    out.number(value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    out.string(value);
  } else {
    out.value(value);  // a JSON tree
  }
}

// The record as a JSON tree, for callers that compose or inspect it.
template <ListsFields Record>
nlohmann::ordered_json record_tree(const Record& record) {
  utils::JsonTreeWriter tree;
  write_value(tree, record);
  return tree.take();
}

// The reply text of one record, or of a list of them, written without a tree.
template <ListsFields Record>
std::string record_text(const Record& record) {
  utils::JsonWriter text;
  write_value(text, record);
  return text.take();
}

// The most room a list's text claims ahead of what it has written: the first record's size for
// each record, up to this, so one huge first record cannot claim the count times its size.
inline constexpr std::size_t kListRoomClaimedAhead = std::size_t{8} << 20;

// The list's text is laid out once, sized from its first record.
template <ListsFields Record>
std::string records_text(const std::vector<Record>& records) {
  utils::JsonWriter text;
  text.begin_array();
  for (const auto& record : records) {
    write_value(text, record);
    if (&record == &records.front()) text.reserve(std::min(text.size() * records.size(), kListRoomClaimedAhead));
  }
  text.end_array();
  return text.take();
}

namespace detail {

// The column readers of record_from_row, one per kind of field.
inline void read_column(const database::Row& row, std::string_view column, std::string& field) {
  const database::Value& value = row[column];
  if (!value.is_null()) field = value.as_text();
}
inline void read_column(const database::Row& row, std::string_view column, std::int64_t& field) {
  const database::Value& value = row[column];
  if (!value.is_null()) field = value.as_int();
}
inline void read_column(const database::Row& row, std::string_view column, bool& field) {
  field = flag_column(row, column);
}
inline void read_column(const database::Row& row, std::string_view column, std::optional<std::string>& field) {
  field = row[column].as_optional_text();
}
inline void read_column(const database::Row& row, std::string_view column, std::optional<std::int64_t>& field) {
  const database::Value& value = row[column];
  field = value.is_int() ? std::optional(value.as_int()) : std::nullopt;
}
inline void read_column(const database::Row& row, std::string_view column, std::optional<utils::DateTime>& field) {
  field = datetime_column(row, column);
}

// What a record's fields() is handed to fill the record from a row. The list hands each member
// over as const (it is written for the reply), so the reader writes through a const_cast: sound,
// because it is only ever handed the fields of the record that record_from_row itself owns.
// A record with fields named from data (FieldWriter::named) has no columns to read them from.
class RowReader {
 public:
  explicit RowReader(const database::Row& row) : row_(row) {}

  template <class T>
  RowReader& operator()(const utils::FieldName& name, const T& field) {
    read_column(row_, name.name(), const_cast<T&>(field));
    return *this;
  }
  template <class Record>
  RowReader& splice(const Record& record) {
    record.fields(*this);
    return *this;
  }

 private:
  const database::Row& row_;
};

}  // namespace detail

// The record read from its stored row through its field list, each field from the column of its
// name: a text or whole number that is NULL keeps the record's default, a flag reads as
// flag_column (NULL is false), an optional text is empty for NULL, an optional whole number for
// anything but an integer, a stored time reads as datetime_column (also empty when the column is
// missing). Any other missing column throws std::out_of_range naming it; a value of another
// storage class throws std::bad_variant_access, a time that does not read std::invalid_argument.
template <ListsFields Record>
Record record_from_row(const database::Row& row) {
  Record record;
  detail::RowReader reader(row);
  record.fields(reader);
  return record;
}

}  // namespace zoral::models
