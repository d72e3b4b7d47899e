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
  using Create = models::content::ReadCreate;
  using Update = models::content::ReadUpdate;
  using Changes = svc::ReadChanges;
  static constexpr auto list = svc::list_reads;
  static constexpr auto dates_with_content = svc::get_read_dates_with_content;
  static constexpr auto create = svc::create_read;
  static constexpr auto update = svc::update_read;
  static constexpr auto set_status = svc::set_read_status;
  static constexpr auto remove = svc::delete_read;
};
using ReadHandlers = SavedLinkHandlers<ReadRoutes>;

constexpr auto list_reads = ReadHandlers::list;
constexpr auto reads_dates_with_content = ReadHandlers::dates_with_content;
constexpr auto get_read = ReadHandlers::by_id<svc::get_read>;
constexpr auto create_read = ReadHandlers::create;
constexpr auto update_read = ReadHandlers::update;
constexpr auto delete_read = ReadHandlers::remove;
constexpr auto reads_set_status = ReadHandlers::set_status;
constexpr auto reads_toggle_favorite = ReadHandlers::by_id<svc::toggle_read_favorite>;
constexpr auto refresh_read = ReadHandlers::by_id<svc::refresh_read_content>;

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
