// Routes under /api/import-tasks, straight from the import task service. The fixed path of the
// active task comes before the lookup by id.
#include "routers/import_tasks.hpp"

#include "routers/route_doc.hpp"
#include "services/imports/import_tasks.hpp"

namespace zoral::routers {
namespace {

// Reports on import tasks from what the task service knows, without opening a connection here. The
// service may not exist yet, and the two routes treat that differently: the active-task route
// replies with a null task, as it does when nothing is running, while the lookup by id answers
// 503.
http::Response active_task(http::Request&) {
  const auto service = services::imports::get_import_task_service();
  const auto task = service ? service->get_active_task() : std::nullopt;
  // Both branches must have one type, so the null is spelled as an ordered_json; the "task" key is
  // therefore present in either case.
  return http::Response::json_ordered({{"task", task ? task->to_json() : nlohmann::ordered_json(nullptr)}});
}

http::Response task_status(http::Request& request) {
  const auto service = services::imports::get_import_task_service();
  // Tested before the lookup so that 404 means the service exists but does not know the id, while
  // 503 says nothing about the id.
  if (!service) throw http::HttpError(503, "Import task service not available");
  const auto task = service->get_task_status(request.param("task_id"));
  if (!task) throw http::HttpError(404, "Import task not found");
  return http::Response::json_ordered(task->to_json());
}

}  // namespace

void add_import_task_routes(http::Router& router) {
  constexpr const char* task =
      "{\"id\", \"source\", \"status\", \"total_items\", \"imported_count\", \"skipped_count\", "
      "\"failed_count\", \"error_message\", \"created_at\", \"completed_at\"}";
  router.get("/api/import-tasks/active/current", active_task,
             {.reply_text = "{\"task\": the running import task, or null}"});
  router.get("/api/import-tasks/{task_id}", task_status, {.reply_text = task, .errors = {404, 503}});
}

}  // namespace zoral::routers
