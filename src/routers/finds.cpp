// Handlers of /api/finds. Each request opens its own connection; /dates-with-content and
// /categories are registered before the {find_id} paths they would otherwise match. Extract and
// refresh block on two page fetches.
#include "routers/finds.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "database/connection.hpp"
#include "http/query.hpp"
#include "models/content/find.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/content/finds.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;
namespace finds_service = services::content;

constexpr const char* kFindNotFound = "Find not found";
constexpr std::array<std::string_view, 4> kFindStatuses = {"to_try", "tried", "using", "abandoned"};

const std::string& find_id(const Request& request) { return request.param("find_id"); }

Response list_finds(Request& request) {
  finds_service::FindFilters filters;
  filters.status = request.query_value("status");
  filters.category = request.query_value("category");
  filters.is_favorite = http::query_optional_bool(request, "is_favorite");
  filters.date_added = http::query_date(request, "date");
  filters.folder_id = request.query_value("folder_id");
  filters.limit = http::query_int(request, "limit", 50);
  filters.offset = http::query_int(request, "offset", 0);
  auto connection = database::get_connection();
  return records_reply(finds_service::list_finds(*connection, filters));
}

Response finds_dates_with_content(Request& request) {
  const auto folder_id = request.query_value("folder_id");
  const auto limit = http::query_int(request, "limit", 365);
  auto connection = database::get_connection();
  return Response::json(finds_service::get_find_dates_with_content(*connection, folder_id, limit));
}

Response categories(Request&) {
  auto connection = database::get_connection();
  return Response::json(finds_service::get_categories(*connection));
}

Response get_find(Request& request) {
  auto connection = database::get_connection();
  return record_reply(finds_service::get_find(*connection, find_id(request)), kFindNotFound);
}

Response create_find(Request& request) {
  const auto find = models::content::FindCreate::parse(request.json_body());
  auto connection = database::get_connection();
  return Response::json_ordered(finds_service::create_find(*connection, find).to_json(), 201);
}

Response update_find(Request& request) {
  const auto update = models::content::FindUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  return record_reply(finds_service::update_find(*connection, find_id(request), finds_service::FindChanges::from_update(update)),
                      kFindNotFound);
}

Response delete_find(Request& request) {
  auto connection = database::get_connection();
  found_or_404(finds_service::delete_find(*connection, find_id(request)), kFindNotFound);
  return Response::json({{"success", true}});
}

Response finds_set_status(Request& request) {
  const std::string status = http::query_required(request, "status");
  if (std::find(kFindStatuses.begin(), kFindStatuses.end(), status) == kFindStatuses.end())
    throw http::HttpError(400, "Invalid status");
  auto connection = database::get_connection();
  return record_reply(finds_service::set_find_status(*connection, find_id(request), status), kFindNotFound);
}

Response finds_toggle_favorite(Request& request) {
  auto connection = database::get_connection();
  return record_reply(finds_service::toggle_find_favorite(*connection, find_id(request)), kFindNotFound);
}

Response extract_content(Request& request) {
  auto connection = database::get_connection();
  return record_reply(finds_service::extract_find_content(*connection, find_id(request)), kFindNotFound);
}

Response refresh_content(Request& request) {
  auto connection = database::get_connection();
  return record_reply(finds_service::refresh_find_content(*connection, find_id(request)), kFindNotFound);
}

}  // namespace

void add_find_routes(http::Router& router) {
  using models::content::Find;
  using models::StoredRow;
  router.get("/api/finds", list_finds, {.reply = reply_of<std::vector<Find>>, .errors = {422}});
  router.get("/api/finds/dates-with-content", finds_dates_with_content,
             {.reply = reply_of<std::vector<std::string>>, .errors = {422}});
  router.get("/api/finds/categories", categories, {.reply = reply_of<std::vector<std::string>>});
  router.get("/api/finds/{find_id}", get_find, {.reply = reply_of<Find>, .errors = {404}});
  router.post("/api/finds", create_find,
              {.body = body_of<models::content::FindCreate>, .reply = reply_of<Find>, .status = 201});
  router.put("/api/finds/{find_id}", update_find,
             {.body = body_of<models::content::FindUpdate>, .reply = reply_of<Find>, .errors = {404}});
  router.del("/api/finds/{find_id}", delete_find, {.reply_text = kSuccessReply, .errors = {404}});
  router.post("/api/finds/{find_id}/status", finds_set_status, {.reply = reply_of<StoredRow>, .errors = {400, 404, 422}});
  router.post("/api/finds/{find_id}/favorite", finds_toggle_favorite, {.reply = reply_of<StoredRow>, .errors = {404}});
  router.post("/api/finds/{find_id}/extract", extract_content, {.reply = reply_of<Find>, .errors = {404}});
  router.post("/api/finds/{find_id}/refresh", refresh_content, {.reply = reply_of<Find>, .errors = {404}});
}

}  // namespace zoral::routers
