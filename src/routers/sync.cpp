// The inbox sync route set: cloud failures mapped to 503 (unreachable), the cloud's own 404 and
// 422, or 500 (anything else),
// the counts falling back to zero, and the sync and extraction batches on the request's thread.
#include "routers/sync.hpp"

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "models/inbox/inbox.hpp"
#include "routers/cloud_failure.hpp"
#include "routers/route_doc.hpp"
#include "services/inbox/extraction_batch.hpp"
#include "services/inbox/inbox_polling.hpp"
#include "services/inbox/inbox_sync.hpp"
#include "utils/text.hpp"

namespace zoral::routers {
namespace {

using http::HttpError;
using http::Request;
using http::Response;
using OrderedJson = nlohmann::ordered_json;
namespace inbox = services::inbox;

// Passes link code and device requests to the cloud through the shared proxy client, and runs the
// inbox sync and the extractions against the local database. sync_cloud_reply turns cloud failures
// into HTTP errors for the routes that change something there; the device list and the pending
// count have gentler handling of their own, so that being offline does not break them. The
// extraction routes work from the database connection and do not call the proxy client themselves.
constexpr const char* kCouldNotConnect = "Could not connect to sync service";

auto sync_logger() { return log::get("zoral.routers.sync"); }

// The reply of a raising cloud call, its failures as the route's errors.
template <class Call>
OrderedJson sync_cloud_reply(Call call) {
  // The client is fetched inside the try too, so a proxy error raised while getting it is mapped
  // like one from the call. The connection error is caught ahead of the general ProxyError to keep
  // its own status, 503.
  try {
    return call(ai::get_proxy_client());
  } catch (const ai::ProxyConnectionError&) {
    throw HttpError(503, kCouldNotConnect);
  } catch (const ai::ProxyError& error) {
    throw cloud_failure(error, 500);
  }
}

Response sync_link_code(Request& request) {
  // Parsed outside sync_cloud_reply, so a bad body is refused before the cloud is asked for a
  // code.
  const auto body = models::inbox::LinkCodeRequest::parse(request.json_body());
  const OrderedJson reply = sync_cloud_reply([&](ai::ProxyClient& client) { return client.generate_link_code(body.device_type); });
  const auto code = reply.find("code");
  // The tests depend on their order: the entry must exist before its type is read, and be a string
  // before get<std::string>() is called, which throws on other types. An empty code counts as
  // none.
  if (code == reply.end() || !code->is_string() || code->get<std::string>().empty())
    throw HttpError(500, "Invalid response from sync service");
  // The code pairs a device with this installation: the log keeps only its start.
  sync_logger()->info("Generated link code {}***", utils::truncate_code_points(code->get<std::string>(), 3));
  return Response::json_ordered(reply);
}

Response sync_devices(Request&) {
  // Does not use sync_cloud_reply, because an unreachable cloud answers normally here, with an
  // empty list and an "error" text. Other proxy errors all become 500, without the 404 and 422 of
  // the other routes.
  try {
    return Response::json_ordered(ai::get_proxy_client().list_devices());
  } catch (const ai::ProxyConnectionError&) {
    return Response::json({{"devices", OrderedJson::array()}, {"count", 0}, {"error", "Connection failed"}});
  } catch (const ai::ProxyError& error) {
    throw HttpError(500, error.what());
  }
}

Response unlink_device(Request& request) {
  const std::string& device_id = request.param("device_id");
  const OrderedJson reply = sync_cloud_reply([&](ai::ProxyClient& client) { return client.unlink_device(device_id); });
  // Reached only once the cloud has answered the unlink without an error; a failed one leaves the
  // poller's cached devices alone. There may be no polling service, hence the null test.
  if (auto poller = inbox::get_polling_service()) poller->invalidate_device_cache();
  return Response::json_ordered(reply);
}

Response pending_count(Request&) {
  // Stays a null JSON value when the call throws. find on a value that is not an object returns
  // end(), so the look-ups below need no case of their own for the failure.
  OrderedJson reply;
  try {
    reply = ai::get_proxy_client().get_pending_count();
  } catch (const std::exception& error) {
    sync_logger()->warn("Pending count failed: {}", error.what());
  }
  const auto count = reply.find("pending_count");
  const auto has_items = reply.find("has_items");
  // Each field falls back by itself when missing or of the wrong type: a reply of
  // {"pending_count": 3} gives 3 and false, and a pending count sent as text gives 0.
  return Response::json(
      {{"pending_count", count != reply.end() && count->is_number() ? *count : OrderedJson(0)},
       {"has_items", has_items != reply.end() && has_items->is_boolean() ? *has_items : OrderedJson(false)}});
}

Response extracting_count(Request&) {
  auto connection = database::get_connection();
  const auto count = inbox::count_pending_extractions(*connection);
  // is_extracting is derived from the same count, so the two fields cannot disagree within one
  // reply.
  return Response::json({{"extracting_count", count}, {"is_extracting", count > 0}});
}

Response process_extractions(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered(inbox::process_pending_extractions(*connection));
}

Response execute(Request&) {
  // Opened outside the try, so a failure to connect to the database is not reported as "Sync
  // failed".
  auto connection = database::get_connection();
  try {
    return Response::json_ordered(
        inbox::SyncService(*connection, ai::get_proxy_client()).sync_pending_items().to_json());
  } catch (const ai::ProxyConnectionError&) {
    // Catch clauses are tried in order, so the two specific ones must stay above std::exception,
    // which would otherwise turn their 503 into a 500.
    throw HttpError(503, kCouldNotConnect);
  } catch (const HttpError&) {
    throw;  // already a status of its own, such as the 503 of a full outbound lane
  } catch (const std::exception& error) {
    throw HttpError(500, std::string("Sync failed: ") + error.what());
  }
}

}  // namespace

void add_sync_routes(http::Router& router) {
  // Shared by the two paths below, which lead to the same handler, so their descriptions stay the
  // same.
  const http::RouteDoc count = {.reply_text = "{\"pending_count\": number, \"has_items\": bool}, 0 and false when the "
                                              "sync service cannot say"};
  router.post("/api/sync/link-code", sync_link_code,
              {.body = body_of<models::inbox::LinkCodeRequest>, .reply_text = "the sync service's reply: {\"code\": ...}",
               .errors = {404, 500, 503}});
  router.get("/api/sync/devices", sync_devices,
             {.reply_text = "the sync service's {\"devices\": [...], \"count\": number}; when it cannot be reached, "
                            "none and \"error\"",
              .errors = {500}});
  router.del("/api/sync/devices/{device_id}", unlink_device,
             {.reply_text = "the sync service's reply: {\"success\": ...}", .errors = {404, 422, 500, 503}});
  router.get("/api/sync/pending/count", pending_count, count);
  router.get("/api/sync/count", pending_count, count);
  router.get("/api/sync/extracting-count", extracting_count,
             {.reply_text = "{\"extracting_count\": number, \"is_extracting\": bool}"});
  router.post("/api/sync/process-extractions", process_extractions,
              {.reply_text = "{\"message\", \"count\", \"total_time\", \"results\": [{\"id\", \"status\", "
                             "\"time\"}]}, or {\"message\", \"count\": 0} when none waits"});
  router.post("/api/sync/execute", execute,
              {.reply_text = "{\"reads_synced\", \"finds_synced\", \"errors\", \"synced_ids\"} and, on a first "
                             "save from the extension, \"extension_first_save_hint\": true",
               .errors = {500, 503}});
}

}  // namespace zoral::routers
