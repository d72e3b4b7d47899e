// Handlers of /api/reads. Each request opens its own connection; /dates-with-content is
// registered before the {read_id} paths it would otherwise match. Saving and refreshing block
// on the page fetch.
#include "routers/reads.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "database/connection.hpp"
#include "http/query.hpp"
#include "models/content/read.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/content/reads.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::content;

constexpr const char* kReadNotFound = "Read not found";
constexpr std::array<std::string_view, 3> kReadStatuses = {"unread", "reading", "read"};

const std::string& read_id(const Request& request) { return request.param("read_id"); }

Response list_reads(Request& request) {
  svc::ReadFilters filters;
  filters.status = request.query_value("status");
  filters.is_favorite = http::query_optional_bool(request, "is_favorite");
  filters.date_added = http::query_date(request, "date");
  filters.folder_id = request.query_value("folder_id");
  filters.limit = http::query_int(request, "limit", 50);
  filters.offset = http::query_int(request, "offset", 0);
  auto connection = database::get_connection();
  return records_reply(svc::list_reads(*connection, filters));
}

Response reads_dates_with_content(Request& request) {
  const auto folder_id = request.query_value("folder_id");
  const auto limit = http::query_int(request, "limit", 365);
  auto connection = database::get_connection();
  return Response::json(svc::get_read_dates_with_content(*connection, folder_id, limit));
}

Response get_read(Request& request) {
  auto connection = database::get_connection();
  return record_reply(svc::get_read(*connection, read_id(request)), kReadNotFound);
}

Response create_read(Request& request) {
  const auto read = models::content::ReadCreate::parse(request.json_body());
  auto connection = database::get_connection();
  return Response::json_ordered(svc::create_read(*connection, read).to_json(), 201);
}

Response update_read(Request& request) {
  const auto update = models::content::ReadUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  return record_reply(svc::update_read(*connection, read_id(request), svc::ReadChanges::from_update(update)),
                      kReadNotFound);
}

Response delete_read(Request& request) {
  auto connection = database::get_connection();
  found_or_404(svc::delete_read(*connection, read_id(request)), kReadNotFound);
  return Response::json({{"success", true}});
}

Response reads_set_status(Request& request) {
  const std::string status = http::query_required(request, "status");
  if (std::find(kReadStatuses.begin(), kReadStatuses.end(), status) == kReadStatuses.end())
    throw http::HttpError(400, "Invalid status");
  auto connection = database::get_connection();
  return record_reply(svc::set_read_status(*connection, read_id(request), status), kReadNotFound);
}

Response reads_toggle_favorite(Request& request) {
  auto connection = database::get_connection();
  return record_reply(svc::toggle_read_favorite(*connection, read_id(request)), kReadNotFound);
}

Response refresh_read(Request& request) {
  auto connection = database::get_connection();
  return record_reply(svc::refresh_read_content(*connection, read_id(request)), kReadNotFound);
}

}  // namespace

void add_read_routes(http::Router& router) {
  using models::content::Read;
  using models::StoredRow;
  router.get("/api/reads", list_reads, {.reply = reply_of<std::vector<Read>>, .errors = {422}});
  router.get("/api/reads/dates-with-content", reads_dates_with_content,
             {.reply = reply_of<std::vector<std::string>>, .errors = {422}});
  router.get("/api/reads/{read_id}", get_read, {.reply = reply_of<Read>, .errors = {404}});
  router.post("/api/reads", create_read,
              {.body = body_of<models::content::ReadCreate>, .reply = reply_of<Read>, .status = 201});
  router.put("/api/reads/{read_id}", update_read,
             {.body = body_of<models::content::ReadUpdate>, .reply = reply_of<Read>, .errors = {404}});
  router.del("/api/reads/{read_id}", delete_read, {.reply_text = kSuccessReply, .errors = {404}});
  router.post("/api/reads/{read_id}/status", reads_set_status, {.reply = reply_of<StoredRow>, .errors = {400, 404, 422}});
  router.post("/api/reads/{read_id}/favorite", reads_toggle_favorite, {.reply = reply_of<StoredRow>, .errors = {404}});
  router.post("/api/reads/{read_id}/refresh", refresh_read, {.reply = reply_of<Read>, .errors = {404}});
}

}  // namespace zoral::routers
