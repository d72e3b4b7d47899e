// Values and rows as SQLite returns them: storage class kept, columns by name and in order.
// Pure data types; no database access here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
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
  const std::string& as_text() const& { return std::get<std::string>(storage_); }
  // The text moved out of a value the caller hands over (std::move(value).as_text()).
  std::string as_text() && { return std::get<std::string>(std::move(storage_)); }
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
// is kept, at the position of the first (the mapping behaviour callers rely on). The rows of one
// result share one list of their column names, laid out once for the query.
class Row {
 public:
  // The distinct column names of a row, in order.
  using Names = std::shared_ptr<const std::vector<std::string>>;
  // One column as iteration hands it out, viewing the row's name and value.
  using Column = std::pair<const std::string&, const Value&>;
  class Iterator;

  Row() = default;
  // A row with one value for each of `names` (distinct), in the same order.
  Row(Names names, std::vector<Value> values) : names_(std::move(names)), values_(std::move(values)) {}

  // Replaces the value of the column `name`, or adds the column at the end. Adding one copies the
  // list of names, which other rows may share: for rows built a few columns at a time.
  void set(std::string name, Value value);

  // Throws std::out_of_range naming the column when the row has no such column.
  const Value& operator[](std::string_view name) const;
  const Value* find(std::string_view name) const;
  // The column's value, which the caller may move out of the row (records take their texts over).
  Value* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The column's text, nothing for NULL; throws as operator[] for a missing column.
  std::optional<std::string> text(std::string_view name) const { return (*this)[name].as_optional_text(); }

  std::size_t size() const { return values_.size(); }
  Iterator begin() const;
  Iterator end() const;

 private:
  Names names_;  // null for a row with no columns
  std::vector<Value> values_;
};

// Walks a row's columns in order, each as a name and value pair (it->first, it->second).
class Row::Iterator {
 public:
  using value_type = Column;
  using reference = Column;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::input_iterator_tag;

  // What operator-> answers: the pair, held for the expression it is used in.
  struct Arrow {
    Column column;
    const Column* operator->() const { return &column; }
  };

  Iterator() = default;
  Iterator(const Row* row, std::size_t at) : row_(row), at_(at) {}

  Column operator*() const { return {(*row_->names_)[at_], row_->values_[at_]}; }
  Arrow operator->() const { return {**this}; }
  Iterator& operator++() {
    ++at_;
    return *this;
  }
  Iterator operator++(int) { return {row_, at_++}; }
  bool operator==(const Iterator& other) const { return at_ == other.at_; }

 private:
  const Row* row_ = nullptr;
  std::size_t at_ = 0;
};

inline Row::Iterator Row::begin() const { return {this, 0}; }
inline Row::Iterator Row::end() const { return {this, values_.size()}; }

}  // namespace zoral::database
