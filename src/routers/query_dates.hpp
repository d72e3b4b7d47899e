// Calendar days in query strings: YYYY-MM-DD or a 422 naming the parameter.
// Pure request parsing; no database access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace zoral::routers {

// Nothing when the parameter is absent.
std::optional<std::string> query_date(const http::Request& request, std::string_view name);
// A missing parameter answers 422 "Field required".
std::string required_query_date(const http::Request& request, std::string_view name);

}  // namespace zoral::routers
