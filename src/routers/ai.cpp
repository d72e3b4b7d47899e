// The AI route set. Each handler opens its own connection; the SQL is in the services.
#include "routers/ai.hpp"

#include "database/connection.hpp"
#include "models/ai/settings.hpp"
#include "routers/ai_enrichment.hpp"
#include "services/ai/settings.hpp"

namespace zoral::routers {
namespace {

http::Response read_ai_settings(http::Request&) {
  auto connection = database::get_connection();
  return http::Response::json_ordered(models::ai::ai_settings_response(services::ai::get_ai_settings(*connection)));
}

http::Response change_ai_settings(http::Request& request) {
  const auto update = models::ai::parse_ai_settings_update(request);
  auto connection = database::get_connection();
  services::ai::update_ai_settings(*connection, update);
  return http::Response::json({{"success", true}});
}

}  // namespace

void add_ai_routes(http::Router& router) {
  router.get("/api/ai/settings", read_ai_settings);
  router.put("/api/ai/settings", change_ai_settings);
  add_ai_enrichment_routes(router);
}

}  // namespace zoral::routers
