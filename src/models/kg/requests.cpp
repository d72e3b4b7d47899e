// Parsing of the knowledge-graph routes' queries and feedback body. Pure conversions.
#include "models/kg/requests.hpp"

#include "http/query.hpp"
#include "models/body_fields.hpp"

namespace zoral::models::kg {
namespace {

// Fills the list queries with their defaults and bounds; both lists share one limit, 50 unless
// given and from 1 to kMaxListLimit.
std::int64_t list_limit(const http::Request& request) {
  return http::query_int(request, "limit", 50, 1, kMaxListLimit);
}

}  // namespace

const TextRule& feedback_text_rule() {
  // The lower bound of 0 admits an empty text.
  static const TextRule rule = length_rule(0, kMaxFeedbackTextLength);
  return rule;
}

ThreadListQuery ThreadListQuery::parse(const http::Request& request) {
  // Only an absent status becomes "active"; an empty one is passed on.
  return {request.query_value("status").value_or("active"), list_limit(request)};
}

EntityListQuery EntityListQuery::parse(const http::Request& request) {
  auto entity_type = request.query_value("entity_type");
  // An empty value counts as no filter, not as a type with an empty name.
  if (entity_type && entity_type->empty()) entity_type.reset();
  return {std::move(entity_type), list_limit(request)};
}

FeedbackRequest FeedbackRequest::parse(const http::Json& body) { return parse_body<FeedbackRequest>(body); }

}  // namespace zoral::models::kg
