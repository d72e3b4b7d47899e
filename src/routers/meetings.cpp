// Handlers of /api/meetings. The fixed paths (/config, /rules, /voice/auth) are registered before
// the {meeting_id} paths. Completion and processing take bodies large enough for a two-hour
// recording; processing answers at once and leaves the job to the processing workers.
#include "routers/meetings.hpp"

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "http/query.hpp"
#include "models/base.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/meetings/meetings.hpp"
#include "services/meetings/processing.hpp"
#include "services/meetings/suggestions.hpp"
#include "telemetry/telemetry.hpp"

namespace zoral::routers {
namespace {

using http::HttpError;
using http::Request;
using http::Response;
using nlohmann::ordered_json;
namespace meetings_service = services::meetings;
namespace models_m = models::meetings;

constexpr const char* kMeetingNotFound = "Meeting not found";
// A two-hour recording's audio and transcript.
constexpr std::size_t kRecordingBodyLimit = 64 * 1024 * 1024;

// Passes on the request's own string without a copy, so the reference must not be kept beyond the
// request.
const std::string& meeting_id(const Request& request) { return request.param("meeting_id"); }

// For service calls that return an optional plain meeting: a value becomes the reply, an empty one
// the 404. The optional is taken by value so that it can be moved on without copying the record.
Response meeting_reply(std::optional<models_m::Meeting> meeting) { return record_reply(std::move(meeting), kMeetingNotFound); }

constexpr const char* kProcessingReply = "{\"status\": \"processing\", \"meeting_id\": text}";

// Shared by the first processing and a repeat; its two fields must match the text in
// kProcessingReply, which documents both routes.
Response processing_reply(const std::string& id) {
  return Response::json_ordered({{"status", "processing"}, {"meeting_id", id}});
}

// Absent parameters fall back to 50, 0 and false. A client pages by raising the offset by the
// limit: limit=20 with offset=40 asks for the third page of 20.
Response list_meetings(Request& request) {
  meetings_service::MeetingListQuery query;
  query.limit = http::query_int(request, "limit", 50);
  query.offset = http::query_int(request, "offset", 0);
  query.include_deleted = http::query_bool(request, "include_deleted", false);
  auto connection = database::get_connection();
  return records_reply(meetings_service::list_meetings(*connection, query));
}

// A failure does not become an error status. Any std::exception, including one from obtaining the
// client, yields a normal reply with the features off, so a client can read "features" in both
// cases and look at "error" for the cause. The fallback duration of 7200 seconds is two hours.
Response meeting_config(Request&) {
  try {
    return Response::json_ordered(zoral::ai::get_proxy_client().get_meeting_config());
  } catch (const std::exception& error) {
    return Response::json_ordered({{"features",
                                    {{"meetings_enabled", false},
                                     {"diarization_enabled", false},
                                     {"suggestion_extraction_enabled", false},
                                     {"max_recording_duration_seconds", 7200}}},
                                   {"error", error.what()}});
  }
}

// The report has to come before the throw, which ends the function. [[noreturn]] tells the
// compiler that the catch blocks calling this need no return statement; a path that returned
// normally would be undefined behaviour.
[[noreturn]] void refuse_voice_auth(std::string_view error_type, int status, const std::string& detail) {
  telemetry::report_proxy_error(error_type, "/meetings/voice/auth", status, {{"feature", "meeting"}});
  throw HttpError(status, detail);
}

// The two specific errors are caught before ProxyError, since the first matching handler wins and
// a general one placed first could hide them. Here a usage limit is 402, while the entity summary
// answers the same exception with 429.
Response meetings_voice_auth(Request&) {
  try {
    return Response::json_ordered(zoral::ai::get_proxy_client().get_meeting_voice_auth());
  } catch (const zoral::ai::ProxyUsageLimitError& error) {
    refuse_voice_auth("usage_limit", 402, error.what());
  } catch (const zoral::ai::ProxyAccessError& error) {
    refuse_voice_auth("access_denied", 403, error.what());
  } catch (const zoral::ai::ProxyError& error) {
    // The remaining proxy errors become 502, which marks the failure as coming from the service
    // behind this one and not from the request.
    refuse_voice_auth("proxy_error", 502, error.what());
  }
}

Response get_meeting(Request& request) {
  auto connection = database::get_connection();
  return record_reply(meetings_service::get_meeting_with_details(*connection, meeting_id(request)), kMeetingNotFound);
}

Response create_meeting(Request& request) {
  const auto create = models_m::MeetingCreate::parse(request.json_body());
  auto connection = database::get_connection();
  try {
    // The service returns the created record itself and not an optional, so there is no 404 case.
    // The reply carries 201, and a meeting that already exists is answered with 409 below.
    return Response::json_ordered(meetings_service::create_meeting(*connection, create).to_json(), 201);
  } catch (const meetings_service::MeetingExists& error) {
    throw HttpError(409, error.what());
  }
}

Response update_meeting(Request& request) {
  const auto update = models_m::MeetingUpdate::parse(request.json_body());
  // A body can parse well and still name no change. It is refused before the connection is opened,
  // so such a request does not touch the database.
  if (update.empty()) throw HttpError(400, "No updates provided");
  auto connection = database::get_connection();
  return meeting_reply(meetings_service::update_meeting(*connection, meeting_id(request), update));
}

Response complete_meeting(Request& request) {
  const auto complete = models_m::MeetingComplete::parse(request.json_body());
  auto connection = database::get_connection();
  try {
    return meeting_reply(meetings_service::complete_meeting(*connection, meeting_id(request), complete));
  } catch (const meetings_service::EndBeforeStart& error) {
    // This rule is broken in the service and not in parse, so the handler builds the validation
    // error itself. The location body, ended_at lets a client attach the message to that field.
    throw http::ValidationError(http::Json::array({"body", "ended_at"}), error.what(), "value_error");
  }
}

Response delete_meeting(Request& request) {
  auto connection = database::get_connection();
  // The result is used only for its check: an empty or false one throws the 404, and otherwise
  // there is nothing to send back and the reply is 204.
  found_or_404(meetings_service::delete_meeting(*connection, meeting_id(request)), kMeetingNotFound);
  return Response::no_content();
}

Response process_meeting(Request& request) {
  const auto process = models_m::MeetingProcessRequest::parse(request.json_body());
  auto connection = database::get_connection();
  // The order is begin, check, start. begin_processing gets the connection and the request's data;
  // its result passes through found_or_404 first, so an unknown meeting ends in 404 and starts no
  // job. start_processing is handed that result alone, not the connection.
  meetings_service::start_processing(found_or_404(meetings_service::begin_processing(*connection, meeting_id(request), process), kMeetingNotFound));
  return processing_reply(meeting_id(request));
}

// Lets a client follow a job after process or reprocess has answered "processing". The error field
// is present even without a failure, as null.
Response meeting_status(Request& request) {
  auto connection = database::get_connection();
  const auto meeting = found_or_404(meetings_service::get_meeting(*connection, meeting_id(request)), kMeetingNotFound);
  return Response::json_ordered(
      {{"status", meeting.processing_status}, {"error", models::optional_json(meeting.processing_error)}});
}

Response reprocess_meeting(Request& request) {
  auto connection = database::get_connection();
  try {
    // Needs no body: begin_reprocessing gets only the meeting's id. An unknown id gives 404, a
    // meeting that may not be processed again gives 400 through ReprocessRefused, and in both
    // cases start_processing is not reached.
    meetings_service::start_processing(found_or_404(meetings_service::begin_reprocessing(*connection, meeting_id(request)), kMeetingNotFound));
  } catch (const meetings_service::ReprocessRefused& error) {
    throw HttpError(400, error.what());
  }
  return processing_reply(meeting_id(request));
}

Response update_speaker(Request& request) {
  const auto update = models_m::SpeakerUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  // The call is made for its effect; the check turns an empty result into 404, and the updated
  // record is not sent back.
  found_or_404(meetings_service::update_speaker(*connection, meeting_id(request), request.param("speaker_label"), update),
               kMeetingNotFound);
  return Response::json_ordered({{"success", true}});
}

Response list_suggestions(Request& request) {
  auto connection = database::get_connection();
  // The status filter is handed on as it came, with no check against known statuses here. This
  // handler has no 404 of its own for an unknown meeting.
  return records_reply(meetings_service::list_suggestions(*connection, meeting_id(request), request.query_value("status")));
}

// Separates who has to act: a date that cannot be used is 422, a missing calendar is 400, and a
// failure of the calendar itself is 502. The final 500 covers a value outside the enumeration.
int status_of(meetings_service::EventNotCreated::Reason reason) {
  switch (reason) {
    case meetings_service::EventNotCreated::Reason::no_valid_date: return 422;
    case meetings_service::EventNotCreated::Reason::no_calendar: return 400;
    case meetings_service::EventNotCreated::Reason::calendar_failed: return 502;
  }
  return 500;
}

Response respond_to_suggestion(Request& request) {
  const auto response = models_m::SuggestionResponse::parse(request.json_body());
  auto connection = database::get_connection();
  try {
    // Two failures take different routes: an unknown suggestion comes back as an empty result and
    // becomes 404 here, while an event that could not be made arrives as EventNotCreated and gets
    // its status from status_of.
    const auto outcome = found_or_404(
        meetings_service::respond_to_suggestion(*connection, meeting_id(request), request.param("suggestion_id"), response),
        "Suggestion not found");
    return Response::json_ordered({{"success", true},
                                   {"rule_created", outcome.rule_created},
                                   {"status", outcome.status},
                                   {"created_task_id", models::optional_json(outcome.created_task_id)}});
  } catch (const meetings_service::EventNotCreated& error) {
    throw HttpError(status_of(error.reason()), error.what());
  }
}

Response list_rules(Request&) {
  auto connection = database::get_connection();
  return records_reply(meetings_service::list_rules(*connection));
}

Response delete_rule(Request& request) {
  auto connection = database::get_connection();
  // Follows delete_meeting: the check throws for an unknown rule, and success has no body.
  found_or_404(meetings_service::delete_rule(*connection, request.param("rule_id")), "Rule not found");
  return Response::no_content();
}

}  // namespace

void add_meeting_routes(http::Router& router) {
  using models_m::Meeting;
  router.get("/api/meetings", list_meetings,
             {.query = {{"limit", "integer", "default 50"},
                        {"offset", "integer", "default 0"},
                        {"include_deleted", "boolean", "default false"}},
              .reply = reply_of<std::vector<Meeting>>,
              .errors = {422}});
  // Placed below the GET route for {meeting_id}, this path would be read as a meeting with the id
  // "config" and end in 404; the same holds for /rules.
  router.get("/api/meetings/config", meeting_config,
             {.reply_text = "the cloud's meeting configuration {\"features\": {...}}; when the cloud cannot be "
                            "reached, every feature off and \"error\": text"});
  router.get("/api/meetings/rules", list_rules, {.reply = reply_of<std::vector<models_m::SuggestionRule>>});
  router.del("/api/meetings/rules/{rule_id}", delete_rule, {.status = 204, .errors = {404}});
  router.post("/api/meetings/voice/auth", meetings_voice_auth,
              {.reply_text = "the cloud's short-lived voice credentials", .errors = {402, 403, 502}});
  router.get("/api/meetings/{meeting_id}", get_meeting, {.reply = reply_of<models_m::MeetingWithDetails>, .errors = {404}});
  router.post("/api/meetings", create_meeting,
              {.body = body_of<models_m::MeetingCreate>,
               .reply = reply_of<Meeting>,
               .status = 201,
               .errors = {409}});
  router.put("/api/meetings/{meeting_id}", update_meeting,
             {.body = body_of<models_m::MeetingUpdate>, .reply = reply_of<Meeting>, .errors = {400, 404}});
  // Registered through add, which takes a body limit, because the transcript and audio of a long
  // recording arrive here. The limit is 64 * 1024 * 1024 = 67,108,864 bytes; the processing route
  // below uses the same one.
  router.add("POST", "/api/meetings/{meeting_id}/complete", complete_meeting, kRecordingBodyLimit,
             {.body = body_of<models_m::MeetingComplete>, .reply = reply_of<Meeting>, .errors = {404}});
  router.del("/api/meetings/{meeting_id}", delete_meeting, {.status = 204, .errors = {404}});
  router.add("POST", "/api/meetings/{meeting_id}/process", process_meeting, kRecordingBodyLimit,
             {.body = body_of<models_m::MeetingProcessRequest>, .reply_text = kProcessingReply, .errors = {404}});
  router.get("/api/meetings/{meeting_id}/status", meeting_status,
             {.reply_text = "{\"status\": text, \"error\": text or null}", .errors = {404}});
  router.post("/api/meetings/{meeting_id}/reprocess", reprocess_meeting,
              {.reply_text = kProcessingReply, .errors = {400, 404}});
  router.put("/api/meetings/{meeting_id}/speakers/{speaker_label}", update_speaker,
             {.body = body_of<models_m::SpeakerUpdate>, .reply_text = kSuccessReply, .errors = {404}});
  router.get("/api/meetings/{meeting_id}/suggestions", list_suggestions,
             {.query = {{"status", "string", "only suggestions of this status"}},
              .reply = reply_of<std::vector<models_m::MeetingSuggestion>>});
  // The body is described by hand in this entry, so the text has to be kept in step with what
  // SuggestionResponse::parse accepts.
  router.post("/api/meetings/{meeting_id}/suggestions/{suggestion_id}/respond", respond_to_suggestion,
              {.body_text = "{\"action\": text (required), \"auto_apply_rule\": text, \"event_overrides\": "
                            "{\"start_time\", \"end_time\", \"timezone\"} (each required text)}",
               .reply_text = "{\"success\": true, \"rule_created\": bool, \"status\": text, \"created_task_id\": "
                             "text or null}",
               .errors = {400, 404, 502}});
}

}  // namespace zoral::routers
