// Handlers of /api/tasks. Each request opens its own connection; the fixed paths (/active,
// /overdue, /subtasks/reorder) are registered before the {id} paths they would otherwise match.
#include "routers/tasks.hpp"

#include "database/connection.hpp"
#include "http/query.hpp"
#include "models/base.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/content/tasks.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::content;

// Exposes tasks and their subtasks over HTTP on top of the content tasks service. A handler reads
// its query or body first, then opens the connection and calls the service with the ids from the
// path. Results for one task or subtask mostly pass through task_reply or subtask_reply, which
// turn an empty optional into a 404 with the fitting message. Subtask handlers pass the task id
// along with the subtask id, so a subtask is addressed through its parent. The route function at
// the end depends on registration order where fixed and placeholder paths overlap.
constexpr const char* kTaskNotFound = "Task not found";
constexpr const char* kSubtaskNotFound = "Subtask not found";

// Collects the list filters from the query string. Without parameters, limit is 50 and offset is
// 0, so a plain GET asks for the first 50 tasks; limit=20&offset=40 asks for 20 tasks after
// skipping 40.
svc::TaskQuery task_query(const Request& request) {
  svc::TaskQuery query;
  query.date = http::query_date(request, "date");
  // The presence test keeps three cases apart: no parameter leaves the field as TaskQuery
  // initializes it, while completed=true and completed=false each set it. Calling query_bool
  // unconditionally would turn a missing parameter into false and filter on it.
  if (request.query_value("completed")) query.completed = http::query_bool(request, "completed", false);
  query.type = request.query_value("type");
  query.limit = http::query_int(request, "limit", 50);
  query.offset = http::query_int(request, "offset", 0);
  return query;
}

// The strings passed to param must equal the placeholder names in the route patterns below. Both
// helpers return references into the request, valid only while it lives.
const std::string& task_id(const Request& request) { return request.param("task_id"); }
const std::string& subtask_id(const Request& request) { return request.param("subtask_id"); }

// The common end of the handlers that return one task: get, update, complete, uncomplete, postpone
// and complete-with-subtasks.
Response task_reply(std::optional<models::content::Task> task) {
  return Response::json_ordered(found_or_404(std::move(task), kTaskNotFound).to_json());
}

Response subtask_reply(std::optional<models::content::Subtask> subtask, int status = 200) {
  return Response::json_ordered(found_or_404(std::move(subtask), kSubtaskNotFound).to_json(), status);
}

Response list_tasks(Request& request) {
  const auto query = task_query(request);
  auto connection = database::get_connection();
  return records_reply(svc::list_tasks(*connection, query));
}

// Uses the same default limit of 50 as task_query, but reads no offset or other filter.
Response active_tasks(Request& request) {
  const auto limit = http::query_int(request, "limit", 50);
  auto connection = database::get_connection();
  return records_reply(svc::get_active_tasks(*connection, limit));
}

// The request is unnamed because nothing in it affects the result.
Response overdue_tasks(Request&) {
  auto connection = database::get_connection();
  return records_reply(svc::get_overdue_tasks(*connection));
}

Response get_task(Request& request) {
  auto connection = database::get_connection();
  return task_reply(svc::get_task(*connection, task_id(request)));
}

Response create_task(Request& request) {
  const auto task = models::content::TaskCreate::parse(request.json_body());
  auto connection = database::get_connection();
  return Response::json_ordered(svc::create_task(*connection, task).to_json(), 201);
}

// The body is parsed before the task is looked up, so a malformed body is reported as such even
// when the task id is unknown.
Response update_task(Request& request) {
  const auto update = models::content::TaskUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  return task_reply(svc::update_task(*connection, task_id(request), update));
}

Response complete_task(Request& request) {
  auto connection = database::get_connection();
  return task_reply(svc::complete_task(*connection, task_id(request)));
}

Response uncomplete_task(Request& request) {
  auto connection = database::get_connection();
  return task_reply(svc::uncomplete_task(*connection, task_id(request)));
}

// Unlike complete and uncomplete, which need only the path, this action takes its details from a
// JSON body.
Response postpone_task(Request& request) {
  const auto postpone = models::content::TaskPostpone::parse(request.json_body());
  auto connection = database::get_connection();
  return task_reply(svc::postpone_task(*connection, task_id(request), postpone));
}

Response delete_task(Request& request) {
  auto connection = database::get_connection();
  // Used only for its check: if the service found no task, the 404 leaves here and the 204 below
  // is not reached.
  found_or_404(svc::delete_task(*connection, task_id(request)), kTaskNotFound);
  return Response::no_content();
}

// The result is a TaskWithSubtasks rather than a Task, so it cannot go through task_reply and
// repeats the 404 check with the same message.
Response task_details(Request& request) {
  auto connection = database::get_connection();
  auto details = svc::get_task_with_subtasks(*connection, task_id(request));
  return Response::json_ordered(found_or_404(std::move(details), kTaskNotFound).to_json());
}

Response complete_with_subtasks(Request& request) {
  // A request without the parameter counts as complete_all=true; a client has to send
  // complete_all=false explicitly to get the other behaviour of the service.
  const bool complete_all = http::query_bool(request, "complete_all", true);
  auto connection = database::get_connection();
  return task_reply(svc::complete_task_with_subtasks(*connection, task_id(request), complete_all));
}

Response list_subtasks(Request& request) {
  auto connection = database::get_connection();
  // The service returns an optional collection, which separates two cases: an unknown task gives a
  // 404, while a task without subtasks gives an empty list.
  auto subtasks = found_or_404(svc::list_subtasks(*connection, task_id(request)), kTaskNotFound);
  return records_reply(subtasks);
}

Response create_subtask(Request& request) {
  const auto subtask = models::content::SubtaskCreate::parse(request.json_body());
  auto connection = database::get_connection();
  // An empty result here means that the parent task is missing, so the message speaks of the task
  // and not of the subtask.
  auto created = found_or_404(svc::create_subtask(*connection, task_id(request), subtask), kTaskNotFound);
  return Response::json_ordered(created.to_json(), 201);
}

Response reorder_subtasks(Request& request) {
  const auto reorder = models::content::SubtaskReorder::parse(request.json_body());
  auto connection = database::get_connection();
  // The ids are passed on in the order of the body. As in list_subtasks, the 404 concerns the
  // parent task, and the reply is the collection returned by the service.
  auto subtasks =
      found_or_404(svc::reorder_subtasks(*connection, task_id(request), reorder.subtask_ids), kTaskNotFound);
  return records_reply(subtasks);
}

Response get_subtask(Request& request) {
  auto connection = database::get_connection();
  // Whichever of the two ids fails to match, the client gets the one message "Subtask not found".
  return subtask_reply(svc::get_subtask(*connection, task_id(request), subtask_id(request)));
}

Response update_subtask(Request& request) {
  const auto update = models::content::SubtaskUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  return subtask_reply(svc::update_subtask(*connection, task_id(request), subtask_id(request), update));
}

Response complete_subtask(Request& request) {
  auto connection = database::get_connection();
  return subtask_reply(svc::complete_subtask(*connection, task_id(request), subtask_id(request)));
}

Response uncomplete_subtask(Request& request) {
  auto connection = database::get_connection();
  return subtask_reply(svc::uncomplete_subtask(*connection, task_id(request), subtask_id(request)));
}

Response delete_subtask(Request& request) {
  auto connection = database::get_connection();
  found_or_404(svc::delete_subtask(*connection, task_id(request), subtask_id(request)), kSubtaskNotFound);
  return Response::no_content();
}

}  // namespace

void add_task_routes(http::Router& router) {
  using models::content::Subtask;
  using models::content::Task;
  namespace records = models::content;
  // Descriptions shared by the routes that take no body and return one task or subtask, with 404
  // as their only listed error. Routes with a body, a query parameter or another status spell out
  // their own.
  const http::RouteDoc task = {.reply = reply_of<Task>, .errors = {404}};
  const http::RouteDoc subtask = {.reply = reply_of<Subtask>, .errors = {404}};
  router.get("/api/tasks", list_tasks, {.reply = reply_of<std::vector<Task>>, .errors = {422}});
  // This and /overdue must come before GET /{task_id}; otherwise /api/tasks/active would be
  // answered by get_task looking for a task with the id "active".
  router.get("/api/tasks/active", active_tasks, {.reply = reply_of<std::vector<Task>>, .errors = {422}});
  router.get("/api/tasks/overdue", overdue_tasks, {.reply = reply_of<std::vector<Task>>});
  router.get("/api/tasks/{task_id}", get_task, task);
  router.post("/api/tasks", create_task, {.body = body_of<records::TaskCreate>, .reply = reply_of<Task>, .status = 201});
  router.put("/api/tasks/{task_id}", update_task, {.body = body_of<records::TaskUpdate>, .reply = reply_of<Task>, .errors = {404}});
  router.post("/api/tasks/{task_id}/complete", complete_task, task);
  router.post("/api/tasks/{task_id}/uncomplete", uncomplete_task, task);
  router.post("/api/tasks/{task_id}/postpone", postpone_task,
              {.body = body_of<records::TaskPostpone>, .reply = reply_of<Task>, .errors = {404}});
  router.del("/api/tasks/{task_id}", delete_task, {.status = 204, .errors = {404}});
  router.get("/api/tasks/{task_id}/details", task_details, {.reply = reply_of<records::TaskWithSubtasks>, .errors = {404}});
  // Lists 422 besides 404 because complete_all is parsed from the query and may not be a valid
  // boolean.
  router.post("/api/tasks/{task_id}/complete-with-subtasks", complete_with_subtasks,
              {.reply = reply_of<Task>, .errors = {404, 422}});
  router.get("/api/tasks/{task_id}/subtasks", list_subtasks, {.reply = reply_of<std::vector<Subtask>>, .errors = {404}});
  router.post("/api/tasks/{task_id}/subtasks", create_subtask,
              {.body = body_of<records::SubtaskCreate>, .reply = reply_of<Subtask>, .status = 201, .errors = {404}});
  // Must precede the PUT on /subtasks/{subtask_id}, or "reorder" would be read as a subtask id and
  // the body parsed as a SubtaskUpdate.
  router.put("/api/tasks/{task_id}/subtasks/reorder", reorder_subtasks,
             {.body = body_of<records::SubtaskReorder>, .reply = reply_of<std::vector<Subtask>>, .errors = {404}});
  router.get("/api/tasks/{task_id}/subtasks/{subtask_id}", get_subtask, subtask);
  router.put("/api/tasks/{task_id}/subtasks/{subtask_id}", update_subtask,
             {.body = body_of<records::SubtaskUpdate>, .reply = reply_of<Subtask>, .errors = {404}});
  router.post("/api/tasks/{task_id}/subtasks/{subtask_id}/complete", complete_subtask, subtask);
  router.post("/api/tasks/{task_id}/subtasks/{subtask_id}/uncomplete", uncomplete_subtask, subtask);
  router.del("/api/tasks/{task_id}/subtasks/{subtask_id}", delete_subtask, {.status = 204, .errors = {404}});
}

}  // namespace zoral::routers
