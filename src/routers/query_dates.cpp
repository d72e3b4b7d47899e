// Parsing of calendar days in query strings.
#include "routers/query_dates.hpp"

#include "models/base.hpp"

namespace zoral::routers {

std::optional<std::string> query_date(const http::Request& request, std::string_view name) {
  auto text = request.query_value(name);
  if (!text) return std::nullopt;
  // The result of iso_date is what callers receive, not the raw text. It is empty when the text is
  // no valid date, which becomes the 422 below.
  auto date = models::iso_date(*text);
  if (!date)
    throw http::ValidationError(http::Json::array({"query", name}), "Input should be a valid date in the format YYYY-MM-DD",
                                "date_from_datetime_parsing");
  return date;
}

std::string required_query_date(const http::Request& request, std::string_view name) {
  auto date = query_date(request, name);
  // Only an absent parameter gets here, because query_date has already thrown for a malformed one.
  if (!date) throw http::ValidationError(http::Json::array({"query", name}), "Field required", "missing");
  return *date;
}

}  // namespace zoral::routers
