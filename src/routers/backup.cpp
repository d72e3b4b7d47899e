// Routes under /api/backup: the summary comes straight from the backup service.
#include "routers/backup.hpp"

#include "database/connection.hpp"
#include "routers/route_doc.hpp"
#include "services/shell/backup.hpp"

namespace zoral::routers {

void add_backup_routes(http::Router& router) {
  router.get("/api/backup/db-stats", [](http::Request&) {
    auto conn = database::get_connection();
    return http::Response::json_ordered(services::shell::backup::get_db_stats(*conn));
  }, {.reply_text = "{\"note_count\", \"read_count\", \"find_count\", \"person_count\", \"task_count\", "
                    "\"event_count\": live rows, \"db_file_size_bytes\", \"schema_version\"} (integers)"});
}

}  // namespace zoral::routers
