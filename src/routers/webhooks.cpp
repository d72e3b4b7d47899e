// The webhook route set. Admission in this order: enabled, secret configured, token equal to
// the secret (constant time); then the resource state decides. Header values reach the log only
// without control characters and cut to 200 characters, since anyone can send them.
#include "routers/webhooks.hpp"

#include "config/config.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "log/repeats.hpp"
#include "services/integrations/calendar_polling.hpp"
#include "services/integrations/connections.hpp"
#include "utils/crypto.hpp"
#include "utils/text.hpp"

namespace zoral::routers {
namespace {

namespace service = services::integrations;
using http::HttpError;
using http::Request;
using http::Response;

// Receives Google Calendar push notifications and turns a reported change into a pass of the
// calendar polling service. A notification goes through require_enabled, is logged, then through
// admit, and only after that is its resource state acted on. Refusals are thrown as HTTP errors,
// whereas an admitted notification gets an "ok" reply even if its state is unknown or no account
// is connected. This path constant serves both the route and the status reply.
constexpr const char* kCalendarEndpoint = "/api/webhooks/google/calendar";
constexpr std::size_t kLoggedHeaderLength = 200;

auto webhooks_logger() { return log::get("zoral.routers.webhooks"); }

// Makes a header value fit for one log line: "a\nb" becomes "ab", and an absent header becomes
// "(none)".
std::string loggable(const std::optional<std::string>& value) {
  if (!value) return "(none)";
  std::string printable;
  // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
  // and be dropped, which would break multi-byte UTF-8 text.
  for (const char c : *value)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) printable.push_back(c);
  // Checked before cutting, because the cut counts code points and so needs valid UTF-8.
  if (!utils::is_valid_utf8(printable)) return "(not UTF-8)";
  return std::string(utils::truncate_code_points(printable, kLoggedHeaderLength));
}

Response ok(const char* message) { return Response::json_ordered({{"status", "ok"}, {"message", message}}); }

void require_enabled() {
  if (!config::is_webhook_enabled()) throw HttpError(503, "Webhooks not enabled");
}

void admit(const Request& request) {
  const auto& secret = config::env().WEBHOOK_SECRET;
  // An empty secret is refused before the comparison; otherwise an empty token would equal it and
  // be admitted.
  if (secret.empty()) throw HttpError(503, "Webhook secret not configured");
  const auto token = request.header("X-Goog-Channel-Token");
  if (!token || !utils::constant_time_equals(*token, secret)) {
    // Anyone who finds the public address can send these by the thousand.
    static log::RepeatLimiter refusals;
    // The limiter decides only whether a line is logged, with a note on those held back; the 401
    // below is thrown every time.
    if (const auto held_back = refusals.admit("invalid token"))
      webhooks_logger()->warn("Missing or invalid channel token in Google webhook{}", log::held_back_note(*held_back));
    throw HttpError(401, "Invalid channel token");
  }
}

Response changed() {
  auto connection = database::get_connection();
  if (!service::get_google_connection_status(*connection).connected) {
    webhooks_logger()->warn("Received webhook but no Google connection active");
    return ok("No connection");
  }
  // The service pointer can be null, so it is tested before use.
  if (const auto polling = service::get_calendar_polling_service())
    polling->schedule_pushed_pass();
  else
    webhooks_logger()->warn("Calendar polling service not running; webhook sync not scheduled");
  return ok("Sync scheduled");
}

Response google_calendar(Request& request) {
  require_enabled();
  const auto state = request.header("X-Goog-Resource-State");
  // Logged before admit, so refused notifications leave a trace too; that is why the values go
  // through loggable.
  webhooks_logger()->info("Google Calendar webhook: state={} channel={} message={}", loggable(state),
                 loggable(request.header("X-Goog-Channel-ID")), loggable(request.header("X-Goog-Message-Number")));
  admit(request);
  // Google sends "sync" when a watch channel is set up, so there is no change to fetch yet. A
  // missing header is an empty optional, equals none of these strings and ends in the
  // unknown-state branch.
  if (state == "sync") {
    webhooks_logger()->info("Google Calendar watch confirmed");
    return ok("Watch confirmed");
  }
  if (state == "exists") return changed();
  if (state == "not_exists") {
    webhooks_logger()->info("Google Calendar resource no longer exists");
    return ok("Noted");
  }
  webhooks_logger()->warn("Unknown resource state: {}", loggable(state));
  return ok("Unknown state");
}

Response verify(Request&) {
  require_enabled();
  return ok("Webhook endpoint verified");
}

// Does not call require_enabled, since it must also be able to answer that webhooks are disabled;
// the endpoint is then null.
Response webhooks_status(Request&) {
  const bool enabled = config::is_webhook_enabled();
  return Response::json_ordered(
      {{"enabled", enabled},
       {"calendar_endpoint", enabled ? nlohmann::ordered_json(kCalendarEndpoint) : nlohmann::ordered_json()}});
}

}  // namespace

void add_webhook_routes(http::Router& router) {
  const char* const ok_reply = "{\"status\": \"ok\", \"message\": text}";
  router.post(kCalendarEndpoint, google_calendar,
              {.reply_text = "{\"status\": \"ok\", \"message\": text}; admitted by the `X-Goog-Channel-Token` "
                             "header, acting on `X-Goog-Resource-State`",
               .errors = {401, 503}});
  router.post("/api/webhooks/google/calendar/verify", verify, {.reply_text = ok_reply, .errors = {503}});
  router.get("/api/webhooks/status", webhooks_status,
             {.reply_text = "{\"enabled\": bool, \"calendar_endpoint\": text or null}"});
}

}  // namespace zoral::routers
