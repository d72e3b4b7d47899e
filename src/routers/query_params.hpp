// Query parameters of the list and status routes beside dates (query_dates.hpp): absent gives
// nothing, a malformed or missing required value answers 422.
// Pure request parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace zoral::routers {

std::optional<bool> query_optional_bool(const http::Request& request, std::string_view name);
// A required parameter: its absence answers 422.
std::string query_required(const http::Request& request, std::string_view name);

}  // namespace zoral::routers
