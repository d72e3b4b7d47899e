// Field<T>, the tri-state value of partial updates: a key may be absent, explicitly null, or hold
// a value. Request records fill it; partial updates write only present keys and clear on null.
#pragma once

#include <optional>
#include <utility>

namespace zoral::utils {

template <class T>
class Field {
 public:
  Field() = default;
  static Field null() {
    Field f;
    f.state_ = kNull;
    return f;
  }
  static Field of(T value) {
    Field f;
    f.state_ = kValue;
    f.value_ = std::move(value);
    return f;
  }

  bool present() const { return state_ != kAbsent; }
  bool is_null() const { return state_ == kNull; }
  bool has_value() const { return state_ == kValue; }
  const T& value() const { return *value_; }
  // The value, or nothing for both absent and null.
  std::optional<T> value_or_none() const { return value_; }

 private:
  enum State { kAbsent, kNull, kValue } state_ = kAbsent;
  std::optional<T> value_;
};

}  // namespace zoral::utils
