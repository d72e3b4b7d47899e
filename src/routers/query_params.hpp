// Optional query parameters of the list routes: absent gives nothing, a malformed value answers 422.
// Pure request parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace zoral::routers {

// YYYY-MM-DD of a real day.
std::optional<std::string> query_date(const http::Request& request, std::string_view name);
std::optional<bool> query_optional_bool(const http::Request& request, std::string_view name);
// A required parameter: its absence answers 422.
std::string query_required(const http::Request& request, std::string_view name);

}  // namespace zoral::routers
