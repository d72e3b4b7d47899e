// Handlers of /api/finds. Each request opens its own connection; /dates-with-content and
// /categories are registered before the {find_id} paths they would otherwise match. Extract and
// refresh block on two page fetches.
#include "routers/finds.hpp"

#include <array>
#include <string_view>

#include "database/connection.hpp"
#include "models/content/find.hpp"
#include "routers/route_doc.hpp"
#include "routers/saved_links.hpp"
#include "services/content/finds.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;
namespace finds_service = services::content;

// Supplies the find-specific names, types and service functions to the shared SavedLinkHandlers
// template, instantiated below as FindHandlers. The struct holds constants, aliases and one static
// function, so it is a compile-time parameter and carries no state between requests.
// add_find_routes registers the shared routes first, with the categories route added through a
// callback, and then the two content routes.
struct FindRoutes {
  static constexpr const char* kIdParam = "find_id";
  static constexpr const char* kNotFound = "Find not found";
  // The size is written out: a fifth status does not compile until it is raised, while raising it
  // alone leaves an empty text at the end of the list.
  static constexpr std::array<std::string_view, 4> kStatuses = {"to_try", "tried", "using", "abandoned"};
  using Filters = finds_service::FindFilters;
  using Item = models::content::Find;
  using Create = models::content::FindCreate;
  using Update = models::content::FindUpdate;
  using Changes = finds_service::FindChanges;
  static constexpr auto list = finds_service::list_finds;
  static constexpr auto dates_with_content = finds_service::get_find_dates_with_content;
  static constexpr auto get = finds_service::get_find;
  static constexpr auto create = finds_service::create_find;
  static constexpr auto update = finds_service::update_find;
  static constexpr auto set_status = finds_service::set_find_status;
  static constexpr auto toggle_favorite = finds_service::toggle_find_favorite;
  static constexpr auto remove = finds_service::delete_find;

  // Adds the filter that only finds have to a filters object owned by the caller; nothing else in
  // it is touched here.
  static void add_filters(const Request& request, Filters& filters) {
    filters.category = request.query_value("category");
  }
};
using FindHandlers = SavedLinkHandlers<FindRoutes>;

Response categories(Request&) {
  auto connection = database::get_connection();
  return Response::json(finds_service::get_categories(*connection));
}

}  // namespace

void add_find_routes(http::Router& router) {
  using models::content::Find;
  // The callback lets add_routes place the categories path among its own registrations;
  // registering it after this call would be too late.
  FindHandlers::add_routes(router, "/api/finds", [&] {
    router.get("/api/finds/categories", categories, {.reply = reply_of<std::vector<std::string>>});
  });
  // The service function is a template argument, so this route and the refresh route each get
  // their own by_id handler.
  router.post("/api/finds/{find_id}/extract", FindHandlers::by_id<finds_service::extract_find_content>,
              {.reply = reply_of<Find>, .errors = {404}});
  router.post("/api/finds/{find_id}/refresh", FindHandlers::by_id<finds_service::refresh_find_content>,
              {.reply = reply_of<Find>, .errors = {404}});
}

}  // namespace zoral::routers
