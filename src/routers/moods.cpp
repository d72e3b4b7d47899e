// Handlers of /api/moods. Each request opens its own connection; /today is registered before
// /{mood_id}, which would otherwise take it for an id.
#include "routers/moods.hpp"

#include "database/connection.hpp"
#include "http/query.hpp"
#include "models/base.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/content/moods.hpp"
#include "utils/timezone.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;

// Shared by reading and deleting, so both answer an unknown id in the same words.
constexpr const char* kMoodNotFound = "Mood not found";

// The filter and the limit are both read before the connection is opened. The last argument of
// query_int is the minimum, so limit=1 is accepted and limit=0 is not.
Response list_moods(Request& request) {
  const auto filter = models::content::MoodFilter::parse(request);
  // Any positive limit, with no offset to page by: a cap would leave the older moods unreachable.
  const auto limit = http::query_int(request, "limit", services::content::kDefaultMoodLimit, 1);
  auto connection = database::get_connection();
  return records_reply(services::content::list_moods(*connection, filter, limit));
}

// A day without a mood is a normal answer, null with a success status, and not a 404. When a day
// has several moods, the latest is returned.
Response todays_mood(Request&) {
  auto connection = database::get_connection();
  const auto mood = services::content::get_latest_mood_for_date(*connection, utils::today_date());
  return Response::json_ordered(mood ? mood->to_json() : nlohmann::ordered_json(nullptr));
}

Response get_mood(Request& request) {
  auto connection = database::get_connection();
  // to_json runs on the value that found_or_404 lets through, so an unknown id throws before
  // anything is converted.
  return Response::json_ordered(
      found_or_404(services::content::get_mood(*connection, request.param("mood_id")), kMoodNotFound).to_json());
}

Response create_mood(Request& request) {
  const auto mood = models::content::MoodCreate::parse(request.json_body());
  auto connection = database::get_connection();
  // The reply is built from the record the service returns and not from the request, and carries
  // 201.
  return Response::json_ordered(services::content::create_mood(*connection, mood).to_json(), 201);
}

Response delete_mood(Request& request) {
  auto connection = database::get_connection();
  // Only the check matters here. Unlike the deletion of a meeting, success sends a small body and
  // not an empty 204, so clients can read "success".
  found_or_404(services::content::delete_mood(*connection, request.param("mood_id")), kMoodNotFound);
  return Response::json({{"success", true}});
}

}  // namespace

// The reply type of /today is an optional Mood, which documents the null that todays_mood can
// send; the other single-mood routes promise a Mood.
void add_mood_routes(http::Router& router) {
  using models::content::Mood;
  router.get("/api/moods", list_moods, {.reply = reply_of<std::vector<Mood>>, .errors = {422}});
  router.get("/api/moods/today", todays_mood, {.reply = reply_of<std::optional<Mood>>});
  router.get("/api/moods/{mood_id}", get_mood, {.reply = reply_of<Mood>, .errors = {404}});
  router.post("/api/moods", create_mood, {.body = body_of<models::content::MoodCreate>, .reply = reply_of<Mood>, .status = 201});
  router.del("/api/moods/{mood_id}", delete_mood, {.reply_text = kSuccessReply, .errors = {404}});
}

}  // namespace zoral::routers
