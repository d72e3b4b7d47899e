// The developer routes' request records (see debug.hpp).
#include "models/kg/debug.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "http/query.hpp"
#include "http/validation.hpp"
#include "models/body_fields.hpp"
#include "utils/text.hpp"

namespace zoral::models::kg {
namespace {

// Reads the developer routes' filters out of queries and bodies. Sort keys and orders are mapped
// onto fixed texts, numbers go through query_int with their bounds, and bodies go through
// parse_body with the fields and rules that body_fields declares.
constexpr std::array<std::string_view, 5> kEntitySortColumns = {"name", "confidence", "last_seen_at", "first_seen_at",
                                                                "mention_count"};

// Returns the array's own text, not the request's. The match is exact, so "Name" falls back to
// mention_count.
std::string allowed_sort(const std::optional<std::string>& sort) {
  for (const auto column : kEntitySortColumns)
    if (sort == column) return std::string(column);
  return "mention_count";
}

// Only lower-case "asc" gives ASC; "ASC" as sent gives DESC.
std::string allowed_order(const std::optional<std::string>& order) { return order == "asc" ? "ASC" : "DESC"; }

// Order and duplicates are kept and blank pieces dropped: "a,,b " splits into "a", "" and "b ",
// which gives a and b.
std::vector<std::string> comma_separated(const std::string& text) {
  std::vector<std::string> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without min the last piece would end at npos, and npos + 1 wraps to 0 and would start the
    // loop again.
    const auto end = std::min(text.find(',', start), text.size());
    if (auto value = utils::trim(std::string_view(text).substr(start, end - start)); !value.empty())
      values.push_back(std::move(value));
    start = end + 1;
  }
  return values;
}

}  // namespace

DebugEntityPage DebugEntityPage::parse(const http::Request& request) {
  // The values follow the member order; entity_type and source share a type, so a swap would still
  // compile.
  return {request.query_value("entity_type"),
          request.query_value("source"),
          allowed_sort(request.query_value("sort")),
          allowed_order(request.query_value("order")),
          http::query_int(request, "limit", 100, 1, 1000),
          http::query_int(request, "offset", 0, 0)};
}

DebugThreadsQuery DebugThreadsQuery::parse(const http::Request& request) {
  return {request.query_value("status"), http::query_int(request, "limit", 50, 1, 200)};
}

CooccurrenceQuery CooccurrenceQuery::parse(const http::Request& request) {
  CooccurrenceQuery query{http::query_int(request, "min_evidence", 1, 1), std::nullopt};
  // A value of nothing but commas gives a present, empty list, which differs from an absent
  // filter.
  if (const auto types = request.query_value("entity_types")) query.entity_types = comma_separated(*types);
  return query;
}

ContentItemKey ContentItemKey::from_query(const http::Request& request) {
  return {http::query_required(request, "content_type"), http::query_required(request, "content_id")};
}

ContentItemKey ContentItemKey::parse(const http::Json& body) { return parse_body<ContentItemKey>(body); }

const Rule<double>& resolution_rule() {
  static const Rule<double> rule = {[](double& resolution) -> std::optional<http::ValidationIssue> {
                                      // isfinite is needed for infinity, which would pass the
                                      // comparison; NaN would fail it anyway.
                                      if (std::isfinite(resolution) && resolution >= 0) return std::nullopt;
                                      return http::ValidationIssue{
                                          {}, "Input should be a finite number greater than or equal to 0",
                                          "greater_than_equal"};
                                    },
                                    {{"minimum", 0}}};
  return rule;
}

LeidenRerunRequest LeidenRerunRequest::parse(const http::Json& body) { return parse_body<LeidenRerunRequest>(body); }

}  // namespace zoral::models::kg
