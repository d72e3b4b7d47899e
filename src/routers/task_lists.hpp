// The route set under /api/task-lists: lists, their order, and moving a task between lists.
// Parses requests, calls the task-lists service, shapes the replies; no SQL here.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_task_list_routes(http::Router& router);

}  // namespace zoral::routers
