// Parsing of the knowledge-graph routes' queries and feedback body. Pure conversions.
#include "models/kg/requests.hpp"

#include "http/query.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::kg {
namespace {

std::int64_t list_limit(const http::Request& request) {
  return http::query_int(request, "limit", 50, 1, kMaxListLimit);
}

const TextRule& feedback_text_rule() {
  static const TextRule rule = length_rule(0, kMaxFeedbackTextLength);
  return rule;
}

std::optional<std::string> feedback_text(http::BodyReader& reader, std::string_view key) {
  return apply_rule(reader, key, reader.optional<std::string>(key), feedback_text_rule());
}

}  // namespace

ThreadListQuery ThreadListQuery::parse(const http::Request& request) {
  return {request.query_value("status").value_or("active"), list_limit(request)};
}

EntityListQuery EntityListQuery::parse(const http::Request& request) {
  auto entity_type = request.query_value("entity_type");
  if (entity_type && entity_type->empty()) entity_type.reset();
  return {std::move(entity_type), list_limit(request)};
}

FeedbackRequest FeedbackRequest::parse(const http::Json& body) {
  http::BodyReader reader(body);
  FeedbackRequest feedback;
  feedback.feedback_type =
      apply_rule(reader, "feedback_type", reader.required<std::string>("feedback_type"), feedback_text_rule())
          .value_or("");
  feedback.source_content_type = feedback_text(reader, "source_content_type");
  feedback.source_content_id = feedback_text(reader, "source_content_id");
  feedback.target_content_type = feedback_text(reader, "target_content_type");
  feedback.target_content_id = feedback_text(reader, "target_content_id");
  feedback.target_thread_id = feedback_text(reader, "target_thread_id");
  feedback.target_entity_id = feedback_text(reader, "target_entity_id");
  reader.finish();
  return feedback;
}

}  // namespace zoral::models::kg
