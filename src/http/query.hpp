// Query parameters of requests: integers, booleans, calendar days and required texts. Absent gives
// the default (or nothing); present and malformed, out of range or too short answers 422 naming
// the parameter. Pure request parsing.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace zoral::http {

std::int64_t query_int(const Request& request, std::string_view name, std::int64_t fallback,
                       std::optional<std::int64_t> min = std::nullopt, std::optional<std::int64_t> max = std::nullopt);
std::optional<std::int64_t> query_optional_int(const Request& request, std::string_view name);

// true/1/yes/on and false/0/no/off in any letter case.
bool query_bool(const Request& request, std::string_view name, bool fallback);
std::optional<bool> query_optional_bool(const Request& request, std::string_view name);

// A calendar day as YYYY-MM-DD.
std::optional<std::string> query_date(const Request& request, std::string_view name);
std::string query_required_date(const Request& request, std::string_view name);

// A parameter that must be sent, with at least `min_length` and at most `max_length` characters.
std::string query_required(const Request& request, std::string_view name, std::size_t min_length = 0,
                           std::size_t max_length = std::numeric_limits<std::size_t>::max());
// A text parameter of at most `max_length` characters; nothing when absent.
std::optional<std::string> query_text(const Request& request, std::string_view name, std::size_t max_length);

}  // namespace zoral::http
