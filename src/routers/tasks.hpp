// The route set under /api/tasks: tasks, their completion and postponement, and their subtasks.
// Parses requests, calls the tasks service, shapes the replies; no SQL here.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_task_routes(http::Router& router);

}  // namespace zoral::routers
