// Routes under /api/updates: parse the request, ask the update service, shape the reply.
#include "routers/updates.hpp"

#include "models/shell/updates.hpp"
#include "routers/route_doc.hpp"
#include "services/shell/updates.hpp"

namespace zoral::routers {
namespace {

namespace updates = services::shell::updates;

// Answers update checks in two forms that share one decision, check_for_update, applied to the
// latest release. The front end posts a JSON body and gets the full result back, also when there
// is no update. The desktop updater sends query parameters and a header, which are first turned
// into the same arguments, and its reply is reshaped into the updater's own fields.
http::Response check(http::Request& request) {
  auto body = models::shell::UpdateCheckRequest::parse(request.json_body());
  auto reply =
      updates::check_for_update(updates::get_latest_release(), body.machine_id, body.current_version, body.platform);
  return http::Response::json_ordered(reply.to_json());
}

// The reply form of the desktop shell's updater: 204 whenever nothing is offered.
http::Response tauri_check(http::Request& request) {
  const std::string target = request.query_value("target").value_or("");
  const std::string arch = request.query_value("arch").value_or("");
  // Both parts are needed: target "linux" and arch "x86_64" give "linux-x86_64", while a missing
  // or empty part gives "unknown".
  const std::string platform = (!target.empty() && !arch.empty()) ? target + "-" + arch : "unknown";
  auto reply =
      updates::check_for_update(updates::get_latest_release(), request.header("X-Machine-Id").value_or("unknown"),
                                request.query_value("current_version").value_or(""), platform);
  if (!reply.update_available) return http::Response::no_content();

  const std::string url = reply.url.value_or("");
  const std::string signature = reply.signature.value_or("");
  // Created as an object explicitly, since a default Json value would be serialized as null
  // instead of {}.
  http::Json platforms = http::Json::object();
  // An entry is added only when both the URL and the signature are present; otherwise platforms
  // stays empty. Its key is the same string that was used for the check.
  if (!url.empty() && !signature.empty()) platforms[platform] = {{"url", url}, {"signature", signature}};
  return http::Response::json({{"version", reply.version.value_or("")},
                               {"notes", reply.release_notes.value_or("")},
                               {"pub_date", reply.released_at.value_or("")},
                               {"platforms", platforms}});
}

}  // namespace

void add_updates_routes(http::Router& router) {
  router.post("/api/updates/check", check,
              {.body = body_of<models::shell::UpdateCheckRequest>, .reply = reply_of<models::shell::UpdateResponse>});
  router.get("/api/updates/tauri-check", tauri_check,
             {.query = {{"target", "string", "the platform, with `arch`"},
                        {"arch", "string", "the processor"},
                        {"current_version", "string", "the version running"}},
              .reply_text = "the desktop updater's {\"version\", \"notes\", \"pub_date\", \"platforms\": {platform: "
                            "{\"url\", \"signature\"}}}; 204 when no update is offered (the `X-Machine-Id` header "
                            "names the machine)"});
}

}  // namespace zoral::routers
