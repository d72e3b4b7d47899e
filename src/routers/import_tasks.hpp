// Routes under /api/import-tasks: the status of one import task and the task the shell shows.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_import_task_routes(http::Router& router);

}  // namespace zoral::routers
