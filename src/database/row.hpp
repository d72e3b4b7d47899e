// Values and rows as SQLite returns them: storage class kept, columns by name and in order.
// Pure data types; no database access here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zoral::database {

using Blob = std::vector<std::uint8_t>;

// One SQLite value: NULL, INTEGER, REAL, TEXT or BLOB. Also the type of bound parameters,
// so services pass plain C++ values (an empty optional binds NULL).
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

  Value() : storage_(nullptr) {}
  Value(std::nullptr_t) : storage_(nullptr) {}
  Value(bool b) : storage_(std::int64_t{b ? 1 : 0}) {}
  Value(int i) : storage_(std::int64_t{i}) {}
  Value(long i) : storage_(std::int64_t{i}) {}
  Value(long long i) : storage_(std::int64_t{i}) {}
  Value(double d) : storage_(d) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(Blob b) : storage_(std::move(b)) {}
  template <typename T>
  Value(const std::optional<T>& maybe) : Value(maybe ? Value(*maybe) : Value()) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(storage_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(storage_); }
  bool is_double() const { return std::holds_alternative<double>(storage_); }
  bool is_text() const { return std::holds_alternative<std::string>(storage_); }
  bool is_blob() const { return std::holds_alternative<Blob>(storage_); }

  // Typed reads; they throw std::bad_variant_access when the storage class differs.
  std::int64_t as_int() const { return std::get<std::int64_t>(storage_); }
  double as_double() const { return std::get<double>(storage_); }
  const std::string& as_text() const { return std::get<std::string>(storage_); }
  const Blob& as_blob() const { return std::get<Blob>(storage_); }

  // Nothing for NULL, otherwise the typed read.
  std::optional<std::int64_t> as_optional_int() const;
  std::optional<std::string> as_optional_text() const;

  const Storage& storage() const { return storage_; }
  bool operator==(const Value&) const = default;

 private:
  Storage storage_;
};

// One result row: columns in result order; when two columns share a name the later value
// is kept, at the position of the first (the mapping behaviour callers rely on).
class Row {
 public:
  using Entry = std::pair<std::string, Value>;

  Row() = default;
  // A row whose entries already have distinct names, such as a result laid out once for all its
  // rows: nothing is searched for duplicates.
  explicit Row(std::vector<Entry> distinct_entries) : entries_(std::move(distinct_entries)) {}

  void set(std::string name, Value value);

  // Throws std::out_of_range naming the column when the row has no such column.
  const Value& operator[](std::string_view name) const;
  const Value* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The column's text, nothing for NULL; throws as operator[] for a missing column.
  std::optional<std::string> text(std::string_view name) const { return (*this)[name].as_optional_text(); }

  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace zoral::database
