// The holder of one process-wide object behind an init_x / get_x pair: empty until something is
// installed, then shared with every caller; thread-safe. Define one at namespace scope as
// `constinit runtime::Slot<T> name;`, so that it is ready before any other static object.
// What an empty slot means is the holder's one rule, stated at its get_x: nothing (get_x answers
// nullptr and callers skip), or a process-wide default that get_x answers while nothing is
// installed in its place.
#pragma once

#include <atomic>
#include <memory>

namespace zoral::runtime {

template <typename T>
class Slot {
 public:
  constexpr Slot() noexcept = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The held object, or nullptr while none is installed.
  std::shared_ptr<T> get() const noexcept { return value_.load(); }

  // Makes `value` the held object (nullptr empties the slot) and returns it.
  std::shared_ptr<T> install(std::shared_ptr<T> value) noexcept {
    value_.store(value);
    return value;
  }

  // Makes `object`, which the caller owns and keeps alive while the slot holds it, the held
  // object (nullptr empties the slot). For holders whose installed objects are lent, by tests.
  void install_unowned(T* object) noexcept { value_.store(std::shared_ptr<T>(std::shared_ptr<void>(), object)); }

  // The held object, created by `make` on first use. Threads that race for the first use may
  // each call `make`; all of them get the one object that was installed first.
  template <typename Make>
  std::shared_ptr<T> get_or_install(Make make) {
    auto current = value_.load();
    if (current) return current;
    std::shared_ptr<T> created = make();
    return value_.compare_exchange_strong(current, created) ? created : current;
  }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace zoral::runtime
