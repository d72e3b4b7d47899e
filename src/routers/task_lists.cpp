// Handlers of /api/task-lists. Each request opens its own connection; /reorder and /move/{id}
// are registered before the {list_id} paths they would otherwise match.
#include "routers/task_lists.hpp"

#include "database/connection.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/content/task_lists.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::content;

// Serves task lists over HTTP by parsing the request, opening a connection and handing both to the
// task-lists service. Bodies are parsed before the connection is opened, so a malformed one is
// turned away without touching the database. Replies holding one existing list pass through
// list_reply, which also gives the 404, while listing and reordering both return whole
// collections.
constexpr const char* kListNotFound = "Task list not found";

const std::string& list_id(const Request& request) { return request.param("list_id"); }

// Shared by get and update, so an unknown id gets the same message from both. The optional is
// moved, not copied, into the check.
Response list_reply(std::optional<models::content::TaskListWithCount> list) {
  return Response::json_ordered(found_or_404(std::move(list), kListNotFound).to_json());
}

Response list_task_lists(Request&) {
  auto connection = database::get_connection();
  return records_reply(svc::list_task_lists(*connection));
}

Response get_task_list(Request& request) {
  auto connection = database::get_connection();
  return list_reply(svc::get_task_list(*connection, list_id(request)));
}

// Creation has no "not found" case, so the service's record is serialized directly and list_reply
// is not used.
Response create_task_list(Request& request) {
  const auto list = models::content::TaskListCreate::parse(request.json_body());
  auto connection = database::get_connection();
  return Response::json_ordered(svc::create_task_list(*connection, list).to_json(), 201);
}

// The order of list_ids in the body is passed on as received. The reply is the collection the
// service returns, not an echo of the ids.
Response reorder_task_lists(Request& request) {
  const auto reorder = models::content::TaskListReorder::parse(request.json_body());
  auto connection = database::get_connection();
  return records_reply(svc::reorder_task_lists(*connection, reorder.list_ids));
}

Response update_task_list(Request& request) {
  const auto update = models::content::TaskListUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  return list_reply(svc::update_task_list(*connection, list_id(request), update));
}

Response delete_task_list(Request& request) {
  auto connection = database::get_connection();
  found_or_404(svc::delete_task_list(*connection, list_id(request)), kListNotFound);
  return Response::no_content();
}

// The task comes from the path and the target list from the body. The service gives one result for
// both failures, so the 404 message has to name both causes.
Response move_task(Request& request) {
  const auto move = models::content::MoveTaskToList::parse(request.json_body());
  auto connection = database::get_connection();
  found_or_404(svc::move_task_to_list(*connection, request.param("task_id"), move.list_id),
               "Task not found or invalid list");
  return Response::json({{"success", true}});
}

}  // namespace

void add_task_list_routes(http::Router& router) {
  namespace records = models::content;
  using List = records::TaskListWithCount;
  router.get("/api/task-lists", list_task_lists, {.reply = reply_of<std::vector<List>>});
  router.get("/api/task-lists/{list_id}", get_task_list, {.reply = reply_of<List>, .errors = {404}});
  router.post("/api/task-lists", create_task_list,
              {.body = body_of<records::TaskListCreate>, .reply = reply_of<List>, .status = 201});
  // Has to precede PUT /{list_id}, or "reorder" would be taken for a list id and the body parsed
  // as a TaskListUpdate. The GET /{list_id} route above does not clash with it, because its HTTP
  // method differs.
  router.put("/api/task-lists/reorder", reorder_task_lists,
             {.body = body_of<records::TaskListReorder>, .reply = reply_of<std::vector<List>>});
  router.put("/api/task-lists/{list_id}", update_task_list,
             {.body = body_of<records::TaskListUpdate>, .reply = reply_of<List>, .errors = {404}});
  router.del("/api/task-lists/{list_id}", delete_task_list, {.status = 204, .errors = {404}});
  router.put("/api/task-lists/move/{task_id}", move_task,
             {.body = body_of<records::MoveTaskToList>, .reply_text = kSuccessReply, .errors = {404}});
}

}  // namespace zoral::routers
