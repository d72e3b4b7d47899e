// The one reader of tool arguments: every tool takes its strings, numbers, lists, dates and
// limits through it, so that all tools treat what a client sends alike.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zoral::mcp {

// An argument of the wrong JSON type; the dispatcher answers it as the tool's error.
class ArgumentError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Arguments {
 public:
  // A call without arguments (absent or null) reads as an empty object.
  explicit Arguments(nlohmann::json arguments);

  // Trimmed of surrounding white space; "" when absent or null. Other types: ArgumentError.
  std::string text(std::string_view name) const;
  // As it arrived, untrimmed; "" when absent or null. Other types: ArgumentError.
  std::string raw_text(std::string_view name) const;
  // A JSON integer as it arrived; nothing when absent or null. Other types: ArgumentError.
  std::optional<std::int64_t> integer(std::string_view name) const;
  // A list of strings, each trimmed; empty when absent or null. Other types: ArgumentError.
  std::vector<std::string> text_list(std::string_view name) const;
  // A real calendar day written YYYY-MM-DD; anything else (other forms, other types) is nothing.
  std::optional<std::string> date(std::string_view name) const;
  // `fallback` when absent, else the integer clamped to 1 ... `max`.
  std::int64_t limit(std::string_view name, std::int64_t fallback, std::int64_t max) const;

 private:
  // The value, or nothing when absent or null.
  const nlohmann::json* find(std::string_view name) const;

  nlohmann::json arguments_;
};

}  // namespace zoral::mcp
