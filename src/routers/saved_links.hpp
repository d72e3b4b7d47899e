// The handlers that /api/reads and /api/finds share. Both keep saved web pages with a status, a
// favourite flag, a folder and the day they were added, and their routes differ only in the
// service functions they call and the words they answer with. Each handler opens its own
// connection; no SQL here.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "http/http.hpp"
#include "http/query.hpp"
#include "models/stored_row.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"

namespace zoral::routers {

// `Kind` names what one route set calls and says:
//   kIdParam      the path parameter of the item's id ("read_id")
//   kNotFound     the 404 detail of an id that names no live item
//   kStatuses     the statuses that /status accepts (any other answers 400 "Invalid status")
//   Filters       the list's filters, with status, is_favorite, date_added, folder_id, limit and
//                 offset; a Kind whose list takes more sets them in add_filters(request, filters)
//   Item          the reply record of one item
//   Create, Update  the body records of POST and PUT; Changes::from_update(Update) their columns
//   list, dates_with_content, get, create, update, set_status, toggle_favorite, remove
//                 the service functions
// and each further route that looks one item up and answers it is by_id<the service function>.
template <class Kind>
struct SavedLinkHandlers {
  // Registers the shared routes under `base` ("/api/reads"): the list and its days, then
  // `before_item_routes` (paths that "{id}" would otherwise take), then the item's own routes.
  static void add_routes(http::Router& router, const std::string& base,
                         const std::function<void()>& before_item_routes = [] {}) {
    using Item = typename Kind::Item;
    router.get(base, list, {.reply = reply_of<std::vector<Item>>, .errors = {422}});
    router.get(base + "/dates-with-content", dates_with_content,
               {.reply = reply_of<std::vector<std::string>>, .errors = {422}});
    before_item_routes();
    const std::string item = base + "/{" + Kind::kIdParam + "}";
    router.get(item, by_id<Kind::get>, {.reply = reply_of<Item>, .errors = {404}});
    router.post(base, create, {.body = body_of<typename Kind::Create>, .reply = reply_of<Item>, .status = 201});
    router.put(item, update, {.body = body_of<typename Kind::Update>, .reply = reply_of<Item>, .errors = {404}});
    router.del(item, remove, {.reply_text = kSuccessReply, .errors = {404}});
    router.post(item + "/status", set_status, {.reply = reply_of<models::StoredRow>, .errors = {400, 404, 422}});
    router.post(item + "/favorite", by_id<Kind::toggle_favorite>,
                {.reply = reply_of<models::StoredRow>, .errors = {404}});
  }

  static http::Response list(http::Request& request) {
    typename Kind::Filters filters;
    filters.status = request.query_value("status");
    filters.is_favorite = http::query_optional_bool(request, "is_favorite");
    filters.date_added = http::query_date(request, "date");
    filters.folder_id = request.query_value("folder_id");
    filters.limit = http::query_int(request, "limit", 50);
    filters.offset = http::query_int(request, "offset", 0);
    if constexpr (requires { Kind::add_filters(request, filters); }) Kind::add_filters(request, filters);
    auto connection = database::get_connection();
    return records_reply(Kind::list(*connection, filters));
  }

  static http::Response dates_with_content(http::Request& request) {
    const auto folder_id = request.query_value("folder_id");
    const auto limit = http::query_int(request, "limit", 365);
    auto connection = database::get_connection();
    return http::Response::json(Kind::dates_with_content(*connection, folder_id, limit));
  }

  // The item the service function answers for the id, or the kind's 404.
  template <auto service>
  static http::Response by_id(http::Request& request) {
    auto connection = database::get_connection();
    return record_reply(service(*connection, id(request)), Kind::kNotFound);
  }

  static http::Response create(http::Request& request) {
    const auto body = Kind::Create::parse(request.json_body());
    auto connection = database::get_connection();
    return http::Response::json_ordered(Kind::create(*connection, body).to_json(), 201);
  }

  static http::Response update(http::Request& request) {
    const auto body = Kind::Update::parse(request.json_body());
    auto connection = database::get_connection();
    return record_reply(Kind::update(*connection, id(request), Kind::Changes::from_update(body)), Kind::kNotFound);
  }

  static http::Response remove(http::Request& request) {
    auto connection = database::get_connection();
    found_or_404(Kind::remove(*connection, id(request)), Kind::kNotFound);
    return http::Response::json({{"success", true}});
  }

  static http::Response set_status(http::Request& request) {
    const std::string status = http::query_required(request, "status");
    if (std::find(Kind::kStatuses.begin(), Kind::kStatuses.end(), status) == Kind::kStatuses.end())
      throw http::HttpError(400, "Invalid status");
    auto connection = database::get_connection();
    return record_reply(Kind::set_status(*connection, id(request), status), Kind::kNotFound);
  }

 private:
  static const std::string& id(const http::Request& request) { return request.param(Kind::kIdParam); }
};

}  // namespace zoral::routers
