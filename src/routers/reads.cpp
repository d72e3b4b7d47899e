// Handlers of /api/reads. Each request opens its own connection; /dates-with-content is
// registered before the {read_id} paths it would otherwise match. Saving and refreshing block
// on the page fetch.
#include "routers/reads.hpp"

#include <array>
#include <string_view>

#include "models/content/read.hpp"
#include "routers/route_doc.hpp"
#include "routers/saved_links.hpp"
#include "services/content/reads.hpp"

namespace zoral::routers {
namespace {

namespace svc = services::content;

struct ReadRoutes {
  static constexpr const char* kIdParam = "read_id";
  static constexpr const char* kNotFound = "Read not found";
  static constexpr std::array<std::string_view, 3> kStatuses = {"unread", "reading", "read"};
  using Filters = svc::ReadFilters;
  using Item = models::content::Read;
  using Create = models::content::ReadCreate;
  using Update = models::content::ReadUpdate;
  using Changes = svc::ReadChanges;
  static constexpr auto list = svc::list_reads;
  static constexpr auto dates_with_content = svc::get_read_dates_with_content;
  static constexpr auto get = svc::get_read;
  static constexpr auto create = svc::create_read;
  static constexpr auto update = svc::update_read;
  static constexpr auto set_status = svc::set_read_status;
  static constexpr auto toggle_favorite = svc::toggle_read_favorite;
  static constexpr auto remove = svc::delete_read;
};
using ReadHandlers = SavedLinkHandlers<ReadRoutes>;

}  // namespace

void add_read_routes(http::Router& router) {
  ReadHandlers::add_routes(router, "/api/reads");
  router.post("/api/reads/{read_id}/refresh", ReadHandlers::by_id<svc::refresh_read_content>,
              {.reply = reply_of<models::content::Read>, .errors = {404}});
}

}  // namespace zoral::routers
