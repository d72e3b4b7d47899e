// The MCP route set: parse, call one MCP service, shape the reply. No SQL here.
#include "routers/mcp.hpp"

#include "config/config.hpp"
#include "config/resources.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "models/mcp/connection.hpp"
#include "routers/route_doc.hpp"
#include "services/mcp/access.hpp"
#include "services/mcp/client_config.hpp"
#include "services/mcp/connections.hpp"

namespace zoral::routers {
namespace {

namespace mcp = services::mcp;
using http::HttpError;
using http::Request;
using http::Response;
using nlohmann::ordered_json;

auto mcp_logger() { return log::get("zoral.routers.mcp"); }

HttpError connection_not_found() { return HttpError(404, "Connection not found"); }

// Built afresh on each call from the install's command, database path and listen port. The
// configuration replies and the write into Claude Desktop's file both take their entry from here,
// so a change to it alters what the user is shown and what is written together.
ordered_json entry_for_this_install() {
  return mcp::config_entry(mcp::server_command(config::is_packaged(), config::executable_folder()), config::db_path(),
                           config::listen_port());
}

ordered_json config_reply() {
  // The entry is const, and nlohmann's operator[] on a const object must not be given an absent
  // key, so config_entry has to supply both command and args.
  const auto entry = entry_for_this_install();
  return {{"command", entry["command"]},
          {"args", entry["args"]},
          {"db_path", config::db_path().string()},
          {"config_json", mcp::config_json(entry)}};
}

// An empty optional becomes an explicit null, so the field stays in the reply. A stored JSON null
// comes out the same way, and a client cannot tell the two apart.
ordered_json optional_value(const std::optional<nlohmann::json>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Gathers the switch, the configuration, the last use and the note count over one connection.
// last_used is null when read_key finds no value; record_usage is the handler that writes that
// key.
Response mcp_status(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered({{"enabled", mcp::is_true(*connection, mcp::kEnabledKey)},
                                 {"config", config_reply()},
                                 {"last_used", optional_value(mcp::read_key(*connection, mcp::kLastUsedKey))},
                                 {"notes_created_via_mcp", mcp::count_notes_created_via_mcp(*connection)}});
}

// The body is parsed before the connection is opened, so a body that parse rejects changes
// nothing.
Response enable(Request& request) {
  const auto body = models::mcp::MCPEnableRequest::parse(request.json_body());
  auto connection = database::get_connection();
  mcp::write_key(*connection, mcp::kEnabledKey, body.enabled);
  // Switching off leaves the time of the last switch-on in place. Switching on again while already
  // on writes a new time, because the earlier state is not looked at.
  if (body.enabled) mcp::write_now(*connection, mcp::kEnabledAtKey);
  mcp_logger()->info(body.enabled ? "MCP server enabled" : "MCP server disabled");
  return Response::json_ordered({{"enabled", body.enabled}});
}

// Takes nothing from the request: the time is the moment of the call, stored under the key that
// mcp_status returns as last_used.
Response record_usage(Request&) {
  auto connection = database::get_connection();
  mcp::write_now(*connection, mcp::kLastUsedKey);
  return Response::json_ordered({{"status", "recorded"}});
}

Response discovery_eligible(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered(mcp::discovery_eligibility(*connection));
}

// Stores the flag and its time under separate keys. No route in this set turns the flag back to
// false.
Response dismiss_discovery(Request&) {
  auto connection = database::get_connection();
  mcp::write_key(*connection, mcp::kDiscoveryDismissedKey, true);
  mcp::write_now(*connection, mcp::kDiscoveryDismissedAtKey);
  return Response::json_ordered({{"status", "dismissed"}});
}

Response claude_desktop_status(Request&) {
  return Response::json_ordered(mcp::claude_desktop_status(mcp::Platform::current()));
}

// Runs one change of Claude Desktop's file and turns its failures into their statuses; the two
// routes word a failed write differently.
template <class Change>
Response change_claude_config(Change change, const std::string& write_failure) {
  // The change and the building of its reply both run inside this block. An exception of a type
  // not listed below passes through without a status from here.
  try {
    return Response::json_ordered(change());
  } catch (const mcp::UnsupportedSystem& error) {
    throw HttpError(400, error.what());
  } catch (const mcp::ClaudeNotInstalled& error) {
    throw HttpError(400, error.what());
  } catch (const mcp::ConfigNotFound& error) {
    // A missing file is 404, while a missing app or an unsupported system is 400, so a client can
    // tell the cases apart by status.
    throw HttpError(404, error.what());
  } catch (const mcp::ConfigUnreadable& error) {
    throw HttpError(500, std::string("Failed to read config: ") + error.what());
  } catch (const mcp::ConfigWriteFailed& error) {
    // The error text is joined on directly, so write_failure must bring its own separator: "Failed
    // to write config: " with "disk full" gives "Failed to write config: disk full".
    throw HttpError(500, write_failure + error.what());
  }
}

Response configure_claude_desktop(Request&) {
  return change_claude_config(
      [] {
        // The entry is worked out inside the lambda, so nothing is computed before
        // change_claude_config is ready to catch. The returned path goes into the reply to show
        // the user which file was written.
        const auto path = mcp::configure_claude_desktop(mcp::Platform::current(), entry_for_this_install());
        return ordered_json{
            {"status", "configured"},
            {"config_path", path.string()},
            {"message", "Zoral has been added to Claude Desktop. Please restart Claude Desktop to apply changes."}};
      },
      "Failed to write configuration: ");
}

Response remove_from_claude_desktop(Request&) {
  return change_claude_config(
      [] {
        // The reply below is reached only when this call returns normally; a missing file, for
        // example, leaves as ConfigNotFound and becomes 404.
        mcp::remove_from_claude_desktop(mcp::Platform::current());
        return ordered_json{
            {"status", "removed"},
            {"message", "Zoral has been removed from Claude Desktop. Please restart Claude Desktop to apply changes."}};
      },
      "Failed to write config: ");
}

Response list_connections(Request&) {
  auto connection = database::get_connection();
  // Starting from an explicit array makes an empty list go out as [] and not as null. A database
  // without the table gives the same empty list, where the routes for a single connection answer
  // 404.
  ordered_json items = ordered_json::array();
  if (mcp::has_connections_table(*connection)) {
    for (const auto& row : mcp::list_profiles(*connection)) items.push_back(models::mcp::connection_json(row));
  }
  return Response::json_ordered({{"connections", items}});
}

// Without the table no profile exists.
void require_profiles_table(database::Connection& connection) {
  // Has to run before a handler queries profiles, so that no statement meets a missing table. The
  // client gets the same 404 as for an unknown id.
  if (!mcp::has_connections_table(connection)) throw connection_not_found();
}

Response read_connection(Request& request) {
  auto connection = database::get_connection();
  require_profiles_table(*connection);
  // An empty result means that no profile has this id; it must be checked before the row is
  // dereferenced for the reply.
  const auto row = mcp::find_profile(*connection, request.param("connection_id"));
  if (!row) throw connection_not_found();
  return Response::json_ordered(models::mcp::connection_json(*row));
}

Response create_connection(Request& request) {
  const auto body = models::mcp::MCPConnectionCreate::parse(request.json_body());
  auto connection = database::get_connection();
  // Here a missing table is a server error and not a 404: the client named no existing connection,
  // and there is nowhere to store the new one.
  if (!mcp::has_connections_table(*connection)) throw HttpError(500, "Migration 040 has not been applied");
  try {
    return Response::json_ordered(
        models::mcp::connection_json(mcp::create_profile(*connection, body.client_id, body.display_name)));
  } catch (const mcp::DuplicateClient& error) {
    // A client_id that is already taken is reported by the service through this exception, so the
    // handler makes no lookup of its own beforehand.
    throw HttpError(409, error.what());
  }
}

Response update_permissions(Request& request) {
  const auto body = models::mcp::MCPPermissionUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  require_profiles_table(*connection);
  // The update also serves as the existence check: an empty result becomes 404, and otherwise the
  // returned row is the reply, with no second read.
  const auto row = mcp::update_rights(*connection, request.param("connection_id"), body.rights);
  if (!row) throw connection_not_found();
  return Response::json_ordered(models::mcp::connection_json(*row));
}

Response delete_connection(Request& request) {
  auto connection = database::get_connection();
  require_profiles_table(*connection);
  // The outcome keeps an unknown id (404) apart from a built-in profile that may not be deleted
  // (400). Only deleted leaves the switch normally and reaches the success reply.
  switch (mcp::delete_profile(*connection, request.param("connection_id"))) {
    case mcp::DeleteOutcome::not_found: throw connection_not_found();
    case mcp::DeleteOutcome::built_in: throw HttpError(400, "Cannot delete built-in connections");
    case mcp::DeleteOutcome::deleted: break;
  }
  return Response::json_ordered({{"status", "deleted"}});
}

}  // namespace

// Binds each path and method to its handler, with the text that documents the reply. The errors
// lists are part of that description; the statuses themselves come from the exceptions the
// handlers throw.
void add_mcp_routes(http::Router& router) {
  namespace records = models::mcp;
  // These two texts are shared by several routes. They are string literals, which live as long as
  // the program, so the pointers stay valid after this function returns.
  const char* const config = "{\"command\", \"args\", \"db_path\", \"config_json\"}: how an assistant starts the MCP "
                             "server of this install";
  const char* const connection = "a connection: `id`, `client_id`, `display_name`, `client_type`, each right as a bool, "
                                 "`total_reads`, `total_writes`, `first_seen_at`, `last_seen_at`, `created_at`";
  // Claude Desktop's file: no such system or app (400), no file (404), unreadable or unwritable (500).
  const std::vector<int> claude_errors = {400, 404, 500};
  router.get("/api/mcp/status", mcp_status,
             {.reply_text = "{\"enabled\": bool, \"config\", \"last_used\", \"notes_created_via_mcp\": number}"});
  router.post("/api/mcp/enable", enable, {.body = body_of<records::MCPEnableRequest>, .reply_text = "{\"enabled\": bool}"});
  // config_reply returns bare JSON because mcp_status nests it under "config"; the lambda wraps it
  // into a response for this route.
  router.get("/api/mcp/config", [](Request&) { return Response::json_ordered(config_reply()); }, {.reply_text = config});
  router.post("/api/mcp/record-usage", record_usage, {.reply_text = "{\"status\": \"recorded\"}"});
  router.get("/api/mcp/discovery-eligible", discovery_eligible,
             {.reply_text = "{\"eligible\": bool, \"reason\"} and, when counted, \"notes_count\""});
  router.post("/api/mcp/dismiss-discovery", dismiss_discovery, {.reply_text = "{\"status\": \"dismissed\"}"});
  router.get("/api/mcp/claude-desktop-status", claude_desktop_status,
             {.reply_text = "{\"installed\", \"config_exists\", \"zoral_configured\", \"config_path\"} and \"error\" on "
                            "a system it does not run on"});
  // The same path serves two opposite changes: POST writes the entry and DELETE removes it.
  router.post("/api/mcp/configure-claude-desktop", configure_claude_desktop,
              {.reply_text = "{\"status\": \"configured\", \"config_path\", \"message\"}", .errors = claude_errors});
  router.del("/api/mcp/configure-claude-desktop", remove_from_claude_desktop,
             {.reply_text = "{\"status\": \"removed\", \"message\"}", .errors = claude_errors});
  router.get("/api/mcp/connections", list_connections, {.reply_text = "{\"connections\": array of connections}"});
  router.get("/api/mcp/connections/{connection_id}", read_connection, {.reply_text = connection, .errors = {404}});
  router.post("/api/mcp/connections", create_connection,
              {.body = body_of<records::MCPConnectionCreate>, .reply_text = connection, .errors = {409, 500}});
  router.put("/api/mcp/connections/{connection_id}/permissions", update_permissions,
             {.body = body_of<records::MCPPermissionUpdate>, .reply_text = connection, .errors = {404}});
  router.del("/api/mcp/connections/{connection_id}", delete_connection,
             {.reply_text = "{\"status\": \"deleted\"}", .errors = {400, 404}});
}

}  // namespace zoral::routers
