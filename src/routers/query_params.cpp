// Parsing of optional and required query parameters.
// Pure request parsing.
#include "routers/query_params.hpp"

#include "http/validation.hpp"

namespace zoral::routers {

std::optional<bool> query_optional_bool(const http::Request& request, std::string_view name) {
  if (!request.query_value(name)) return std::nullopt;
  return http::query_bool(request, name, false);
}

std::string query_required(const http::Request& request, std::string_view name) {
  auto text = request.query_value(name);
  if (!text) throw http::ValidationError(http::Json::array({"query", name}), "Field required", "missing");
  return *text;
}

}  // namespace zoral::routers
