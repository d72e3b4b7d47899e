// Parsing of the digest list's query and the promotion reply. Pure conversions.
#include "models/ai/digests.hpp"

#include "http/query.hpp"

namespace zoral::models::ai {

DigestFilter DigestFilter::parse(const http::Request& request) {
  return {request.query_value("action_id"), http::query_date(request, "date"), http::query_int(request, "limit", 20),
          http::query_int(request, "offset", 0)};
}

nlohmann::ordered_json DigestPromotion::to_json() const {
  nlohmann::ordered_json reply = {{"success", true}, {"note_id", note_id}};
  if (already_promoted) reply["already_promoted"] = true;
  return reply;
}

}  // namespace zoral::models::ai
