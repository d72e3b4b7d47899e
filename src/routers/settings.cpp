// The settings route set. Each handler opens its own connection; the SQL is in the services.
#include "routers/settings.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "database/connection.hpp"
#include "log/log.hpp"
#include "models/shell/settings.hpp"
#include "services/index/fts.hpp"
#include "services/shell/settings.hpp"
#include "utils/json.hpp"

namespace zoral::routers {
namespace {

// Serves stored settings as JSON and rebuilds the full-text indexes on demand. Reading and
// updating a single setting share one 404 for a key the services do not find, while the rebuild
// reports its failures as a 500 naming the error's type. Handlers keep no state between requests,
// so the registration order in add_settings_routes is the one order to preserve.
auto settings_logger() { return log::get("zoral.routers.settings"); }

// Returned and not thrown here, so that the `throw` stands in the handler and the reader sees
// where it ends.
http::HttpError setting_not_found() { return http::HttpError(404, "Setting not found"); }

// The error's own type name, as the rebuild's failure detail gives it.
std::string error_kind(const std::exception& error) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. typeid on the
  // reference gives the dynamic type, so a std::runtime_error caught as std::exception still reads
  // "std::runtime_error".
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status),
                                              std::free);
  // Falls back to the mangled name when demangling fails. The text is copied into the returned
  // string before `name` frees its buffer.
  return status == 0 && name ? name.get() : typeid(error).name();
}

http::Response list_settings(http::Request&) {
  auto connection = database::get_connection();
  return http::Response::json(services::shell::get_all_settings(*connection));
}

http::Response read_setting(http::Request& request) {
  auto connection = database::get_connection();
  auto value = services::shell::get_setting(*connection, request.param("key"));
  if (!value) throw setting_not_found();
  return http::Response::json(*value);
}

http::Response update_setting(http::Request& request) {
  // Parsing comes first, so a malformed request fails without opening a connection.
  const auto update = models::shell::parse_setting_update(request);
  auto connection = database::get_connection();
  // A false result becomes the 404, and the reply below echoes the parsed update without reading
  // the setting back.
  if (!services::shell::update_setting(*connection, update.key, update.value)) throw setting_not_found();
  return http::Response::json(update.to_json());
}

http::Response rebuild_fts_index(http::Request&) {
  settings_logger()->info("Rebuilding all FTS indexes...");
  // Opening the connection is inside the try as well, so a database that cannot be opened is
  // logged and answered like a failed rebuild.
  try {
    auto connection = database::get_connection();
    const auto counts = services::index::counts_to_json(services::index::rebuild_all_fts(*connection));
    settings_logger()->info("FTS rebuild complete: {}", utils::dump_spaced_ascii(counts));
    // Ordered, so the counts keep the order of the check that built them.
    nlohmann::ordered_json reply = {{"status", "success"}};
    reply["counts"] = counts;
    return http::Response::json_ordered(reply);
  } catch (const std::exception& error) {
    const std::string kind = error_kind(error);
    settings_logger()->error("FTS rebuild failed: {}: {}", kind, error.what());
    // A std::runtime_error saying "disk full" would answer "FTS rebuild failed:
    // std::runtime_error: disk full".
    throw http::HttpError(500, "FTS rebuild failed: " + kind + ": " + error.what());
  }
}

}  // namespace

void add_settings_routes(http::Router& router) {
  router.get("/api/settings", list_settings, {.reply_text = "every setting: an object of key to value"});
  // Before "/{key}", which would otherwise take the rebuild for a key.
  router.post("/api/settings/rebuild-fts", rebuild_fts_index,
              {.reply_text = "{\"status\": \"success\", \"counts\": {index: rows}}", .errors = {500}});
  router.get("/api/settings/{key}", read_setting, {.reply_text = "the setting's value", .errors = {404}});
  router.put("/api/settings/{key}", update_setting,
             {.body_text = "the new value itself: an object, a text, a whole number or a boolean",
              .reply_text = "{\"key\": text, \"value\": the value}",
              .errors = {404, 422}});
}

}  // namespace zoral::routers
