// The application: the health route and every route set in their fixed order, the start-up
// hook (database, background services, start-up threads) and the shut-down hook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "http/http.hpp"
#include "runtime/background_service.hpp"
#include "runtime/startup_threads.hpp"

namespace zoral::app {

inline constexpr std::string_view kAppTitle = "Zoral";
inline constexpr std::string_view kAppDescription = "Your quiet daily life aggregator";
inline constexpr std::string_view kAppVersion = "0.1.0";

// One route set: registers its routes, each under its full path, on the router.
using RouteSet = std::function<void(http::Router&)>;

// One process-wide background service, in start order.
struct ServiceSlot {
  std::string name;
  std::function<std::shared_ptr<runtime::BackgroundService>(const database::ConnectionFactory&)> init;
  std::string started_line;
};

// One start-up thread; it receives the sweep stop signal, which only the repeating ones wait on.
struct StartupThread {
  std::string name;
  std::function<void(const runtime::StopSignal&)> run;
  std::optional<std::string> launch_line = std::nullopt;  // logged by the hook as it launches the thread
};

// DEV_MODE is on when the variable equals "true" in any letter case.
bool dev_mode_enabled(const char* value);
// Whether the developer routes are mounted: DEV_MODE on and the server bound to a loopback
// address only (never on another address, whatever DEV_MODE says). Either way a WARNING says so.
bool developer_routes_enabled(const char* dev_mode, const std::string& bound_host);

// The route sets in inclusion order; the developer routes only when dev_mode is on.
std::vector<RouteSet> route_sets(bool dev_mode);
std::vector<ServiceSlot> service_slots();
// The names of service_slots() in the order the shut-down stops them.
std::vector<std::string> service_stop_order();
std::vector<StartupThread> startup_threads();

// ZORAL_MIGRATIONS_PATH when set and not empty, else the project's migrations folder.
std::filesystem::path migrations_folder();

// The start-up's database step: database::init_db, AI summary generations cut off by the last
// process's end marked failed, then the full-text indexes brought in step
// with their tables (a failed check is logged and the start-up goes on).
void init_db(const std::filesystem::path& migrations_dir);

// The router: the health route first, then the route sets in order.
std::shared_ptr<http::Router> build_router(bool dev_mode);

// Runs the start-up and shut-down hooks around serving; see app.cpp.
class Lifespan {
 public:
  // `stop_order` names every slot once; std::invalid_argument otherwise.
  explicit Lifespan(std::vector<ServiceSlot> slots = service_slots(),
                    std::vector<StartupThread> threads = startup_threads(),
                    std::vector<std::string> stop_order = service_stop_order());
  // Prepares the database, inits and starts every service, launches the start-up threads.
  // Runs on the event loop; any exception ends the start-up.
  void start_up(asio::io_context& loop);
  // Pushes what waits, stops the services in their stop order, sets the sweep stop signal.
  void shut_down();

 private:
  std::vector<ServiceSlot> slots_;
  std::vector<StartupThread> threads_;
  std::vector<std::string> stop_order_;
  std::map<std::string, std::shared_ptr<runtime::BackgroundService>> started_;  // by slot name
  std::shared_ptr<runtime::StopSignal> sweep_stop_ = std::make_shared<runtime::StopSignal>();
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
};

// Builds the application, runs start-up, serves until SIGINT or SIGTERM, runs shut-down.
// Returns the process exit status: 0 after a clean stop, non-zero when start-up failed.
int serve(const ServeOptions& options);

}  // namespace zoral::app
