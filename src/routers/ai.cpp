// The AI route set. Each handler opens its own connection; the SQL is in the services. The
// routes come in blocks by what they reach: the settings, the person summaries and event
// briefs, and the cloud account (identity, usage, voice, notifications).
#include "routers/ai.hpp"

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "models/ai/cloud.hpp"
#include "models/ai/settings.hpp"
#include "routers/ai_enrichment.hpp"
#include "routers/cloud_failure.hpp"
#include "routers/route_doc.hpp"
#include "services/ai/event_briefs.hpp"
#include "services/ai/person_summaries.hpp"
#include "services/ai/usage.hpp"
#include "services/ai/voice.hpp"
#include "services/settings/ai_settings.hpp"
#include "telemetry/telemetry.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;

auto ai_logger() { return log::get("zoral.routers.ai"); }

// ---- Settings ----

Response read_ai_settings(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered(models::ai::ai_settings_response(services::settings::get_ai_settings(*connection)));
}

// Parses first, so a refused body never opens a connection. The reply only confirms the change; a
// caller that wants the resulting switches has to read the settings again.
Response change_ai_settings(Request& request) {
  const auto update = models::ai::parse_ai_settings_update(request);
  auto connection = database::get_connection();
  services::settings::update_ai_settings(*connection, update);
  return Response::json({{"success", true}});
}

// ---- Person summaries and event briefs: the services' mappings are the replies ----

const std::string& path_id(const Request& request, std::string_view name) {
  // The lookup result is dereferenced without a test, so name must be a placeholder in the path of
  // the route being served, spelled exactly as registered: "person_id" works only under a path
  // with {person_id}. The reference points into the request and is valid as long as the request
  // is.
  return request.path_params.find(name)->second;
}

// A run that could not be done, for instance with AI disabled, is not an HTTP error: the service's
// mapping goes out as a normal reply, and the caller has to look at "success" and "status". The
// three handlers that follow pass their mapping on in the same way.
Response enrich_person(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(services::ai::enrich_person(*connection, path_id(request, "person_id")));
}

Response refresh_person(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(services::ai::check_and_refresh_if_stale(*connection, path_id(request, "person_id")));
}

Response enrich_event(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(services::ai::enrich_event(*connection, path_id(request, "event_id")));
}

Response event_summary(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(services::ai::get_event_summary(*connection, path_id(request, "event_id")));
}

void add_summary_routes(http::Router& router) {
  router.post("/api/ai/enrich/person/{person_id}", enrich_person,
              {.reply_text = "{\"success\", \"status\"}: ai_disabled, already_generating, insufficient_interactions, "
                             "failed (with \"error\") or completed (with \"summary_id\")"});
  // Differs from the route above in that a summary which is still fresh is left alone, so the
  // shell can call it without forcing a new generation.
  router.post("/api/ai/enrich/person/{person_id}/refresh", refresh_person,
              {.reply_text = "as the enrichment of the person when the summary is missing or stale; else "
                             "{\"success\": true, \"status\": \"fresh\"}"});
  router.post("/api/ai/enrich/event/{event_id}", enrich_event,
              {.reply_text = "{\"success\", \"status\"}: ai_disabled, already_generating, event_not_found, "
                             "no_attendees, failed (with \"error\") or completed (with \"summary_id\")"});
  router.get("/api/ai/event/{event_id}/summary", event_summary,
             {.reply_text = "{\"event_id\", \"summary\" (the stored brief, or null), \"status\" (\"none\" without "
                            "one), \"can_generate\"}"});
}

// ---- Cloud account: identity, usage, voice and notifications ----

Response instance_info(Request&) {
  return Response::json_ordered(ai::get_proxy_client().instance().get_instance_info());
}

Response register_instance(Request&) {
  try {
    ai::get_proxy_client().register_instance();
  } catch (const ai::ProxyError& error) {
    // Every proxy failure becomes 502 here, a 404 or 422 from the cloud included, because the
    // caller sent no id or content that could be at fault. That is why cloud_failure is not used
    // and 502 is the one error the route lists.
    throw http::HttpError(502, error.what());
  }
  return Response::json({{"success", true}});
}

// Needs no catch for an unreachable cloud: the meter then carries the reason in its "error" member
// and defaults everywhere else.
Response usage(Request&) { return Response::json_ordered(services::ai::get_usage_meter()); }

// Quota and access refusals reach the shell as their own statuses, each reported first. The
// reply carries a temporary speech credential: it is answered and never logged or reported.
Response ai_voice_auth(Request& request) {
  const auto body = models::ai::VoiceAuthRequest::parse(request.json_body());
  // Reports the refusal and returns the exception instead of throwing it, so each catch clause
  // below visibly ends in a throw. Telemetry gets the error type, the path, the status and the
  // feature name, and nothing from the reply.
  const auto refuse = [](std::string_view error_type, int status, const ai::ProxyError& error) {
    telemetry::report_proxy_error(error_type, "/voice/auth", status, {{"feature", "voice"}});
    return http::HttpError(status, error.what());
  };
  // The order of the clauses matters. Both special errors are also ProxyErrors and the first
  // matching clause wins, so with the general one in front a used-up quota would be reported as
  // "proxy_error" and lose its 402.
  try {
    return Response::json_ordered(ai::get_proxy_client().get_voice_auth(body.purpose));
  } catch (const ai::ProxyUsageLimitError& error) {
    throw refuse("usage_limit", 402, error);
  } catch (const ai::ProxyAccessError& error) {
    throw refuse("access_denied", 403, error);
  } catch (const ai::ProxyError& error) {
    // The status is worked out once and used for both the report and the answer: 404 or 422 when
    // the cloud said so, otherwise 502.
    throw refuse("proxy_error", cloud_failure_status(error), error);
  }
}

Response voice_process(Request& request) {
  const auto body = models::ai::VoiceProcessRequest::parse(request.json_body());
  // A cloud failure alone does not end up here: after two of them the service still returns a
  // reply, marked "cleanup_pending". Only VoiceNoteNotKept becomes a 502, so the shell can tell a
  // note awaiting cleanup from one it must not treat as stored.
  try {
    return Response::json_ordered(services::ai::process_voice_note(body));
  } catch (const services::ai::VoiceNoteNotKept& error) {
    throw http::HttpError(502, error.what());
  }
}

Response voice_config(Request&) {
  try {
    return Response::json_ordered(ai::get_proxy_client().get_voice_config());
  } catch (const ai::ProxyError& error) {
    ai_logger()->warn("Voice config unavailable: {}", error.what());
    // A failed lookup still answers successfully, so the shell can draw its voice controls as
    // switched off. The defaults are copied into a local value, so adding "error" changes this
    // reply only.
    auto fallback = ai::default_voice_config();
    fallback["error"] = error.what();
    return Response::json_ordered(fallback);
  }
}

Response notifications(Request&) {
  try {
    return Response::json_ordered(ai::get_proxy_client().get_notifications());
  } catch (const ai::ProxyError& error) {
    ai_logger()->warn("Notifications unavailable: {}", error.what());
    // The reply looks the same as having no notifications; only the warning in the log tells an
    // outage from an empty list.
    return Response::json({{"notifications", http::Json::array()}});
  }
}

Response dismiss_notification(Request& request) {
  const auto body = models::ai::NotificationDismissRequest::parse(request.json_body());
  try {
    return Response::json_ordered(ai::get_proxy_client().dismiss_notification(body.notification_key));
  } catch (const ai::ProxyError& error) {
    // Unlike the list above, a failure here is passed on, since a quiet success would let the
    // shell drop a notification that the cloud still holds.
    throw cloud_failure(error);
  }
}

void add_cloud_account_routes(http::Router& router) {
  namespace records = models::ai;
  router.get("/api/ai/instance", instance_info,
             {.reply_text = "{\"instance_id\", \"created_at\" (null when unknown), \"is_registered\"}"});
  router.post("/api/ai/register", register_instance, {.reply_text = kSuccessReply, .errors = {502}});
  router.get("/api/ai/usage", usage,
             {.reply_text = "the cloud's usage meter: percentages used, limits, tokens and requests of the day, "
                            "\"error\" (null, or why every member shows its default)"});
  router.post("/api/ai/voice/auth", ai_voice_auth,
              {.body = body_of<records::VoiceAuthRequest>,
               .reply_text = "the cloud's {\"api_key\" (a temporary speech credential), \"expires_at\", "
                             "\"remaining_seconds\", \"quota_limit_seconds\"}",
               .errors = {402, 403, 404, 502}});
  // Lists only 502 because the handler maps no other cloud status; a postponed cleanup is
  // described in the reply text, not among the errors.
  router.post("/api/ai/voice/process", voice_process,
              {.body = body_of<records::VoiceProcessRequest>,
               .reply_text = "the cloud's cleaned note; after two cloud failures {\"cleaned_text\", \"cleanup_applied\": "
                             "false, \"cleanup_pending\": true, \"note_id\", \"message\"}",
               .errors = {502}});
  router.get("/api/ai/voice/config", voice_config,
             {.reply_text = "the cloud's {\"features\", \"quota\"}; unreachable, every feature off with \"error\""});
  router.get("/api/ai/notifications", notifications,
             {.reply_text = "the cloud's {\"notifications\": [...]}; unreachable, an empty list"});
  router.post("/api/ai/notifications/dismiss", dismiss_notification,
              {.body = body_of<records::NotificationDismissRequest>, .reply_text = "the cloud's {\"success\"}",
               .errors = {404, 502}});
}

}  // namespace

void add_ai_routes(http::Router& router) {
  router.get("/api/ai/settings", read_ai_settings,
             {.reply_text = "{setting: boolean} for every AI switch, at its default where none is stored"});
  router.put("/api/ai/settings", change_ai_settings,
             {.body_text = "{\"settings\": {key (1 to 100 characters): boolean or string}}", .reply_text = kSuccessReply});
  // Enrichment paths come from two places: note, read and find are registered by this call, person
  // and event by the next. Their literal segments differ, so neither group can take the other's
  // requests.
  add_ai_enrichment_routes(router);
  add_summary_routes(router);
  add_cloud_account_routes(router);
}

}  // namespace zoral::routers
