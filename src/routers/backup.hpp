// Routes under /api/backup: the database statistics for the desktop shell's backups.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_backup_routes(http::Router& router);

}  // namespace zoral::routers
