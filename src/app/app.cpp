// The application: route sets in their fixed order, the start-up and shut-down hooks and the
// serving loop. Later subsystems plug in here, and only here, by adding their entries.
#include "app/app.hpp"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "config/resources.hpp"
#include "database/connection.hpp"
#include "database/damage.hpp"
#include "database/init.hpp"
#include "http/guard.hpp"
#include "http/server.hpp"
#include "kg/retry_service.hpp"
#include "kg/runner.hpp"
#include "log/log.hpp"
#include "routers/actions.hpp"
#include "routers/ai.hpp"
#include "routers/auth.hpp"
#include "routers/backup.hpp"
#include "routers/digests.hpp"
#include "routers/finds.hpp"
#include "routers/folders.hpp"
#include "routers/google_drive.hpp"
#include "routers/granola.hpp"
#include "routers/import_tasks.hpp"
#include "routers/imports.hpp"
#include "routers/integrations.hpp"
#include "routers/kg.hpp"
#include "routers/kg_debug.hpp"
#include "routers/mcp.hpp"
#include "routers/meetings.hpp"
#include "routers/moods.hpp"
#include "routers/notes.hpp"
#include "routers/onboarding.hpp"
#include "routers/people.hpp"
#include "routers/reads.hpp"
#include "routers/search.hpp"
#include "routers/settings.hpp"
#include "routers/sync.hpp"
#include "routers/sync_v2.hpp"
#include "routers/tags.hpp"
#include "routers/task_lists.hpp"
#include "routers/tasks.hpp"
#include "routers/updates.hpp"
#include "routers/webhooks.hpp"
#include "routers/uploads.hpp"
#include "runtime/credential_store.hpp"
#include "runtime/descriptors.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/heap.hpp"
#include "services/ai/activity.hpp"
#include "services/ai/context_push.hpp"
#include "services/ai/digest_polling.hpp"
#include "services/ai/enrichment_retry.hpp"
#include "services/ai/generation_rows.hpp"
#include "services/ai/person_summaries.hpp"
#include "services/content/extraction_retry.hpp"
#include "services/graph/entity_context.hpp"
#include "services/imports/import_tasks.hpp"
#include "services/inbox/inbox_polling.hpp"
#include "services/integrations/calendar_polling.hpp"
#include "services/meetings/transcript_retry.hpp"
#include "services/people/people.hpp"
#include "services/people/person_interactions_population.hpp"
#include "services/index/fts.hpp"
#include "services/index/fts_maintenance.hpp"
#include "sync/polling.hpp"
#include "sync/push_buffer.hpp"
#include "utils/file_lock.hpp"
#include "utils/json.hpp"
#include "utils/json_writer.hpp"

namespace zoral::app {
namespace {

auto app_logger() { return log::get("zoral.main"); }

// Query keys whose values never reach the request log.
const std::vector<std::string> kRedactedQueryKeys = {"token", "access_token", "refresh_token", "id_token", "code",
                                                     "state", "secret",       "key",           "password", "api_key"};

void no_routes(http::Router&) {}

// After a burst of requests: the pooled connections' page caches and the free memory inside
// every heap arena go back to the system (the server then has each handler thread give back
// its own arena's top); the next request opens a connection afresh.
void give_back_idle_memory() {
  database::close_idle_connections();
  runtime::release_free_memory();
}

// How long a shut-down waits for the start-up and background daemons told to stop: long enough
// for a pass between two checks of the stop signal, short enough that a stuck cloud call does
// not hold the exit. One left running keeps its connection, and the log stays beside the file.
constexpr std::chrono::seconds kDaemonGrace{5};

// Answered from memory, so the server may run it on its network thread.
constexpr std::string_view kHealthPath = "/api/health";

// Its two replies never change, so their texts are written once rather than built as a tree
// and dumped for every request. Damage of the database met while serving is told to the shell
// here, beside the usual fields, with what the user can do about it.
http::Response health(http::Request&) {
  static const nlohmann::json healthy = {{"status", "ok"}, {"version", std::string(kAppVersion)}};
  static const std::string healthy_reply = utils::reply_text(healthy);
  static const std::string damaged_reply = [] {
    auto reply = healthy;
    reply["database"] = {{"status", "damaged"},
                         {"detail", "The database is damaged; restart Zoral to repair it"}};
    return utils::reply_text(reply);
  }();
  return http::Response::text(database::damage_found() ? damaged_reply : healthy_reply, "application/json");
}

http::GuardPolicy guard_policy(const std::string& bound_host) {
  http::GuardPolicy policy;
  policy.allowed_origins = config::cors_origins();
  policy.extra_hosts = {bound_host};
  // The calendar push receiver may be reached through a public address; its channel token guards it.
  policy.host_exempt_prefixes = {"/api/webhooks"};
  return policy;
}

// The runner's community loop re-derives person-note links after a reset and pre-caches entity
// contexts after each pass that yields communities.
kg::RunnerOptions kg_runner_options() {
  kg::RunnerOptions options;
  options.relink_person_notes = services::people::relink_all_person_notes;
  options.pre_cache = services::graph::_pre_cache_entity_contexts;
  return options;
}

// Fills the person interaction index from older data, once: until a run completes.
void schedule_person_interactions_population() {
  try {
    auto connection = database::get_connection();
    if (services::people::is_populated(*connection)) {
      app_logger()->debug("person_interactions already populated");
      return;
    }
    app_logger()->info("Starting background population of person_interactions...");
    const auto progress = [](const std::string& phase, std::int64_t current, std::int64_t total) {
      if (current % 100 == 0) app_logger()->info("  {}: {}/{}", phase, current, total);
    };
    const auto result = services::people::run_full_population(*connection, progress);
    app_logger()->info("Person interactions population complete: {}", utils::dump_spaced_ascii(result));
  } catch (const std::exception& error) {
    app_logger()->error("Failed to populate person_interactions: {}", error.what());
  }
}

void schedule_context_summary_backfill() {
  try {
    auto connection = database::get_connection();
    const auto filled = services::people::run_context_summary_backfill(*connection);
    if (filled > 0) app_logger()->info("Context summary backfill complete: {} interactions updated", filled);
  } catch (const std::exception& error) {
    app_logger()->error("Failed to backfill context summaries: {}", error.what());
  }
}

// The lock only the back end takes: the MCP program shares the database and takes none. It is
// held on the folder itself, which a copy of the data folder put in place fills but cannot replace.
std::optional<utils::FileLock> lock_data_folder() {
  config::ensure_dirs();
  return utils::FileLock::try_acquire(config::data_dir());
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool dev_mode_enabled(const char* value) { return value && strcasecmp(value, "true") == 0; }

bool developer_routes_enabled(const char* dev_mode, const std::string& bound_host) {
  if (!dev_mode_enabled(dev_mode)) return false;
  if (!http::is_loopback_host(bound_host)) {
    app_logger()->warn("DEV_MODE is ignored: the developer routes are never served on the address {}", bound_host);
    return false;
  }
  app_logger()->warn("DEV_MODE is on: the knowledge graph's developer routes under /api/kg/debug are mounted");
  return true;
}

// Inclusion order decides between overlapping paths. The order, for the sets still to come:
// notes, people, tasks, task-lists, settings, auth, reads, finds, moods, folders, search, tags,
// uploads, integrations, webhooks, meetings, sync, sync-v2, onboarding, backup, updates, import,
// google-drive, granola, import-tasks, kg, actions, digests, [kg/debug when dev_mode], mcp, ai.
std::vector<RouteSet> route_sets(bool dev_mode) {
  return {
      routers::add_note_routes,      routers::add_people_routes,     routers::add_task_routes,
      routers::add_task_list_routes, routers::add_settings_routes,   routers::add_auth_routes,
      routers::add_read_routes,      routers::add_find_routes,       routers::add_mood_routes,
      routers::add_folder_routes,    routers::add_search_routes,     routers::add_tag_routes,
      routers::add_uploads_routes,   routers::add_integration_routes, routers::add_webhook_routes,
      routers::add_meeting_routes,
      routers::add_sync_routes,
      routers::add_sync_v2_routes,
      routers::add_onboarding_routes, routers::add_backup_routes,
      routers::add_updates_routes,   routers::add_import_routes,     routers::add_google_drive_routes,
      routers::add_granola_routes,
      routers::add_import_task_routes, routers::add_kg_routes,
      // After the knowledge-graph set, before the developer routes.
      routers::add_action_routes,    routers::add_digest_routes,
      dev_mode ? RouteSet(routers::add_kg_debug_routes) : RouteSet(no_routes),
      routers::add_mcp_routes,       routers::add_ai_routes,
  };
}

// In start order.
std::vector<ServiceSlot> service_slots() {
  return {
      {"extraction retry",
       [](const database::ConnectionFactory& factory) { return services::content::init_retry_service(factory); },
       "Extraction retry service initialized and started"},
      {"enrichment retry",
       [](const database::ConnectionFactory& factory) { return services::ai::init_enrichment_service(factory); },
       "Enrichment retry service initialized and started"},
      {"transcript retry",
       [](const database::ConnectionFactory& factory) {
         return services::meetings::init_transcript_retry_service(factory);
       },
       "Transcript retry service initialized and started"},
      {"KG retry", [](const database::ConnectionFactory& factory) { return kg::init_kg_retry_service(factory); },
       "KG retry service initialized and started"},
      {"KG runner",
       [](const database::ConnectionFactory& factory) { return kg::init_kg_runner(factory, kg_runner_options()); },
       "KG task runner initialized and started"},
      {"sync polling",
       [](const database::ConnectionFactory& factory) { return services::inbox::init_polling_service(factory); },
       "Sync polling service initialized and started"},
      {"sync V2 polling",
       [](const database::ConnectionFactory& factory) { return sync::init_sync_v2_polling_service(factory); },
       "Sync V2 polling service initialized and started"},
      {"push buffer", [](const database::ConnectionFactory& factory) { return sync::init_push_buffer(factory); },
       "Sync V2 push buffer initialized"},
      {"import tasks",
       [](const database::ConnectionFactory& factory) { return services::imports::init_import_task_service(factory); },
       "Import task service initialized and started"},
      {"calendar polling",
       [](const database::ConnectionFactory& factory) {
         return services::integrations::init_calendar_polling_service(factory);
       },
       "Calendar polling service initialized and started"},
      // Actions and digests, last in both orders.
      {"digest polling",
       [](const database::ConnectionFactory& factory) { return services::ai::init_digest_polling_service(factory); },
       "Digest polling service initialized and started"},
      {"action context push",
       [](const database::ConnectionFactory& factory) { return services::ai::init_context_push_service(factory); },
       "Action context push service initialized and started"},
      {"activity push",
       [](const database::ConnectionFactory& factory) { return services::ai::init_activity_push_service(factory); },
       "Activity push service initialized and started"},
  };
}

std::vector<std::string> service_stop_order() {
  return {
      "push buffer",  // first: its final flush still finds every service it uses
      "KG runner",
      "extraction retry",
      "enrichment retry",
      "transcript retry",
      "KG retry",
      "sync polling",
      "sync V2 polling",
      "calendar polling",
      "import tasks",
      "digest polling",
      "action context push",
      "activity push",
  };
}

// Launch order: the database check the start-up deferred, person-interaction population,
// context-summary back-fill, person-summary sweep, start-up inbox sync, full-text index check.
std::vector<StartupThread> startup_threads() {
  return {
      {"Deferred database check",
       [](const runtime::StopSignal&) {
         runtime::lower_this_thread_priority();
         database::run_deferred_check();
       }},
      {"Person-interaction index population",
       [](const runtime::StopSignal&) { schedule_person_interactions_population(); }},
      {"Context-summary back-fill", [](const runtime::StopSignal&) { schedule_context_summary_backfill(); }},
      {"Person-summary sweep",
       [](const runtime::StopSignal& stop) {
         services::ai::run_person_summary_sweep(stop, [] { return database::get_connection(); });
       },
       "Person summary sweep scheduled (hourly)"},
      {"Start-up inbox sync",
       [](const runtime::StopSignal&) { services::inbox::sync_on_startup([] { return database::get_connection(); }); }},
      {"Full-text index check",
       [](const runtime::StopSignal& stop) {
         services::index::run_fts_maintenance(
             stop, [] { return database::get_connection(); }, services::index::fts_telemetry_reports());
       }},
  };
}

std::filesystem::path migrations_folder() {
  const char* value = std::getenv("ZORAL_MIGRATIONS_PATH");
  if (value && *value) return value;
  return config::project_root() / "migrations";
}

void init_db(const std::filesystem::path& migrations_dir) {
  database::init_db(migrations_dir);
  // Generations run inside this process: one still marked running was cut off by its end.
  const int interrupted = services::ai::fail_interrupted_generations(*database::get_connection());
  if (interrupted > 0) app_logger()->info("Marked {} interrupted AI summary generations as failed", interrupted);
  // A failed index check is repaired by the hourly check or a rebuild on request; start-up goes on.
  try {
    services::index::ensure_fts_sync(*database::get_connection());
  } catch (const std::exception& error) {
    log::get("zoral.database")->warn("FTS sync check failed: {}", error.what());
  }
}

std::shared_ptr<http::Router> build_router(bool dev_mode) {
  auto router = std::make_shared<http::Router>();
  router->get(std::string(kHealthPath), health,
              {.reply_text = "{\"status\": \"ok\", \"version\"}, with \"database\": {\"status\": \"damaged\", "
                             "\"detail\"} once damage was met while serving"});
  for (const auto& add_routes : route_sets(dev_mode)) add_routes(*router);
  return router;
}

Lifespan::Lifespan(std::vector<ServiceSlot> slots, std::vector<StartupThread> threads,
                   std::vector<std::string> stop_order)
    : slots_(std::move(slots)), threads_(std::move(threads)), stop_order_(std::move(stop_order)) {
  std::multiset<std::string> slot_names, stopped_names(stop_order_.begin(), stop_order_.end());
  for (const auto& slot : slots_) slot_names.insert(slot.name);
  if (slot_names != stopped_names) throw std::invalid_argument("the stop order must name every service slot once");
}

void Lifespan::start_up(asio::io_context& loop) {
  init_db(migrations_folder());
  const database::ConnectionFactory factory = [] { return database::get_connection(); };
  for (const auto& slot : slots_) {
    auto service = slot.init(factory);
    service->start(loop);
    started_.emplace(slot.name, service);
    log::root()->info("{}", slot.started_line);
  }
  for (const auto& thread : threads_) {
    if (thread.launch_line) log::root()->info("{}", *thread.launch_line);
    auto stop = sweep_stop_;
    runtime::launch_daemon(thread.name, [run = thread.run, stop] { run(*stop); });
  }
}

void Lifespan::shut_down() {
  for (const auto& name : stop_order_)
    if (const auto found = started_.find(name); found != started_.end()) found->second->stop();
  sweep_stop_->set();
}

int serve(const ServeOptions& options) {
  // Block the stop signals before any thread exists, so that every thread inherits the mask
  // and this thread alone receives them through sigwait.
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Connections, database files and uploads each hold a descriptor; the server bounds its
  // connections by this limit.
  runtime::raise_descriptor_limit();

  // Before the database is opened: a second back end on the same data folder would run every
  // background service twice over one database.
  std::optional<utils::FileLock> data_folder_lock;
  try {
    data_folder_lock = lock_data_folder();
  } catch (const std::exception& error) {
    app_logger()->error("Application startup failed: {}", error.what());
    return 3;
  }
  if (!data_folder_lock) {
    app_logger()->error("Another Zoral back end is already running on the data folder {}", config::data_dir().string());
    return 4;
  }

  config::set_listen_port(options.port);
  auto router = build_router(developer_routes_enabled(std::getenv("DEV_MODE"), options.host));
  std::optional<runtime::EventLoop> loop;  // made inside the start-up: its threads may fail to start
  Lifespan lifespan;
  http::ServerOptions server_options{options.host,
                                     options.port,
                                     16,
                                     guard_policy(options.host),
                                     kRedactedQueryKeys,
                                     {std::string(kHealthPath)},
                                     give_back_idle_memory,
                                     runtime::release_thread_heap_top};
  http::Server server(server_options, router);
  try {
    loop.emplace();
    loop->start();
    loop->run_sync([&] { lifespan.start_up(loop->context()); });
  } catch (const std::exception& error) {
    app_logger()->error("Application startup failed: {}", error.what());
    return 3;
  }
  try {
    server.start();
  } catch (const std::exception& error) {
    // The socket library's text ("bind: Address already in use") names no address.
    app_logger()->error("Application startup failed: cannot listen on {}:{}: {}", options.host, options.port,
                        error.what());
    return 3;
  }
  if (runtime::credentials_in_memory()) {
    app_logger()->warn("Credentials are kept in memory only (ZORAL_CREDENTIAL_STORE=memory); they are lost at exit");
  }
  app_logger()->info("Application startup complete; serving on http://{}:{}", options.host, options.port);

  int received = 0;
  sigwait(&signals, &received);
  app_logger()->info("Shutting down");
  server.stop();
  loop->run_sync([&] { lifespan.shut_down(); });
  loop->stop();
  database::stop_deferred_check();
  if (const auto running = runtime::wait_for_daemons(kDaemonGrace); running > 0)
    app_logger()->warn("{} background threads still running at shut-down", running);
  database::close_db();
  app_logger()->info("Application shutdown complete");
  return 0;
}

}  // namespace zoral::app
