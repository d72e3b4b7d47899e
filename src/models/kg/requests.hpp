// The records of the knowledge-graph routes: the list queries of threads and entities and the
// feedback body. Parsing only: out-of-range values and bad bodies answer 422; no database access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::kg {

inline constexpr std::int64_t kMaxListLimit = 200;
// Feedback texts are ids and short kinds; anything longer is refused rather than stored.
inline constexpr std::size_t kMaxFeedbackTextLength = 200;

// GET /api/kg/threads: `status` (default "active"), `limit` 1 to 200 (default 50).
struct ThreadListQuery {
  std::string status = "active";
  std::int64_t limit = 50;

  static ThreadListQuery parse(const http::Request& request);
};

// GET /api/kg/entities: `entity_type` (absent or empty: every type), `limit` 1 to 200 (default 50).
struct EntityListQuery {
  std::optional<std::string> entity_type;
  std::int64_t limit = 50;

  static EntityListQuery parse(const http::Request& request);
};

// At most kMaxFeedbackTextLength characters.
const TextRule& feedback_text_rule();

// POST /api/kg/feedback: `feedback_type` required, the rest optional; every text at most
// kMaxFeedbackTextLength characters.
struct FeedbackRequest {
  std::string feedback_type;
  std::optional<std::string> source_content_type;
  std::optional<std::string> source_content_id;
  std::optional<std::string> target_content_type;
  std::optional<std::string> target_content_id;
  std::optional<std::string> target_thread_id;
  std::optional<std::string> target_entity_id;

  template <class Fields>
  static void body_fields(Fields& in) {
    using R = FeedbackRequest;
    const auto& text = feedback_text_rule();
    in.required("feedback_type", &R::feedback_type, text).optional("source_content_type", &R::source_content_type, text);
    in.optional("source_content_id", &R::source_content_id, text).optional("target_content_type", &R::target_content_type, text);
    in.optional("target_content_id", &R::target_content_id, text).optional("target_thread_id", &R::target_thread_id, text);
    in.optional("target_entity_id", &R::target_entity_id, text);
  }
  static FeedbackRequest parse(const http::Json& body);
};

}  // namespace zoral::models::kg
