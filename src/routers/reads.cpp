// Handlers of /api/reads. Each request opens its own connection; /dates-with-content is
// registered before the {read_id} paths it would otherwise match. Saving and refreshing block
// on the page fetch.
#include "routers/reads.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "database/connection.hpp"
#include "http/validation.hpp"
#include "models/content/read.hpp"
#include "models/stored_row.hpp"
#include "routers/found.hpp"
#include "routers/query_dates.hpp"
#include "routers/query_params.hpp"
#include "services/content/reads.hpp"

namespace zoral::routers {
namespace {

using database::Row;
using http::Request;
using http::Response;
namespace svc = services::content;

constexpr const char* kReadNotFound = "Read not found";
constexpr std::array<std::string_view, 3> kReadStatuses = {"unread", "reading", "read"};

const std::string& read_id(const Request& request) { return request.param("read_id"); }

Response read_reply(std::optional<Row> row) {
  return Response::json_ordered(models::content::read_json(found_or_404(std::move(row), kReadNotFound)));
}

Response stored_row_reply(std::optional<Row> row) {
  return Response::json_ordered(models::row_json(found_or_404(std::move(row), kReadNotFound)));
}

Response list_reads(Request& request) {
  svc::ReadFilters filters;
  filters.status = request.query_value("status");
  filters.is_favorite = query_optional_bool(request, "is_favorite");
  filters.date_added = query_date(request, "date");
  filters.folder_id = request.query_value("folder_id");
  filters.limit = http::query_int(request, "limit", 50);
  filters.offset = http::query_int(request, "offset", 0);
  auto connection = database::get_connection();
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& row : svc::list_reads(*connection, filters)) items.push_back(models::content::read_json(row));
  return Response::json_ordered(items);
}

Response dates_with_content(Request& request) {
  const auto folder_id = request.query_value("folder_id");
  const auto limit = http::query_int(request, "limit", 365);
  auto connection = database::get_connection();
  return Response::json(svc::get_read_dates_with_content(*connection, folder_id, limit));
}

Response get_read(Request& request) {
  auto connection = database::get_connection();
  return read_reply(svc::get_read(*connection, read_id(request)));
}

Response create_read(Request& request) {
  const auto read = models::content::ReadCreate::parse(request.json_body());
  auto connection = database::get_connection();
  return Response::json_ordered(models::content::read_json(svc::create_read(*connection, read)), 201);
}

Response update_read(Request& request) {
  const auto update = models::content::ReadUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  return read_reply(svc::update_read(*connection, read_id(request), svc::ReadChanges::from_update(update)));
}

Response delete_read(Request& request) {
  auto connection = database::get_connection();
  found_or_404(svc::delete_read(*connection, read_id(request)), kReadNotFound);
  return Response::json({{"success", true}});
}

Response set_status(Request& request) {
  const std::string status = query_required(request, "status");
  if (std::find(kReadStatuses.begin(), kReadStatuses.end(), status) == kReadStatuses.end())
    throw http::HttpError(400, "Invalid status");
  svc::ReadChanges changes;
  changes.read_status = status;
  auto connection = database::get_connection();
  return stored_row_reply(svc::update_read(*connection, read_id(request), changes));
}

Response toggle_favorite(Request& request) {
  auto connection = database::get_connection();
  const auto read = found_or_404(svc::get_read(*connection, read_id(request)), kReadNotFound);
  svc::ReadChanges changes;
  changes.is_favorite = read["is_favorite"].as_optional_int().value_or(0) == 0;
  return stored_row_reply(svc::update_read(*connection, read_id(request), changes));
}

Response refresh_read(Request& request) {
  auto connection = database::get_connection();
  return read_reply(svc::refresh_read_content(*connection, read_id(request)));
}

}  // namespace

void add_read_routes(http::Router& router) {
  router.get("/api/reads", list_reads);
  router.get("/api/reads/dates-with-content", dates_with_content);
  router.get("/api/reads/{read_id}", get_read);
  router.post("/api/reads", create_read);
  router.put("/api/reads/{read_id}", update_read);
  router.del("/api/reads/{read_id}", delete_read);
  router.post("/api/reads/{read_id}/status", set_status);
  router.post("/api/reads/{read_id}/favorite", toggle_favorite);
  router.post("/api/reads/{read_id}/refresh", refresh_read);
}

}  // namespace zoral::routers
