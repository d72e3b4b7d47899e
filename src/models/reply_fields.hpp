// Records that list their reply fields once. Such a record has
//   template <class Fields> void fields(Fields& out) const { out("id", id)("title", title)...; }
// naming each field in reply order (out.splice(other) takes in another record's fields at that
// place; out.named(name, value) writes a field whose name comes from data). From that one list
// come both its JSON tree (record_tree, behind to_json) and its reply text written straight into
// a utils::JsonWriter (records_text), which spares list replies the tree's allocations and a
// second pass over it. Both read the same. Pure; no I/O.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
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

}  // namespace zoral::models
