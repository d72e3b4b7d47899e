// zoral-backend: reads the command line, points ZORAL_MIGRATIONS_PATH at the shipped
// migrations and serves the application until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/app.hpp"
#include "config/dotenv.hpp"
#include "config/resources.hpp"
#include "log/log.hpp"
#include "runtime/heap.hpp"

namespace {

// The .env search starts in the working folder, or in the source folder when run from the tree.
void load_environment_file() {
  using namespace zoral::config;
  const auto start = is_packaged() ? std::filesystem::current_path() : project_root() / "src";
  if (auto file = find_dotenv(start)) load_dotenv(*file);
}

}  // namespace

int main(int argc, char** argv) {
  zoral::runtime::configure_heap();
  zoral::log::configure();
  load_environment_file();

  CLI::App cli{"Zoral Backend Server"};
  zoral::app::ServeOptions options;
  cli.add_option("--port", options.port, "Port to run on")->capture_default_str();
  cli.add_option("--host", options.host, "Host to bind to")->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  auto logger = zoral::log::get("zoral.server");
  const auto migrations = zoral::config::get_resource_path("migrations");
  setenv("ZORAL_MIGRATIONS_PATH", migrations.c_str(), /*overwrite=*/1);
  logger->info("Migrations path: {}", migrations.string());
  logger->info("Starting Zoral backend on {}:{}", options.host, options.port);
  const int status = zoral::app::serve(options);
  // Daemon start-up threads may still be running: end the process without static destructors,
  // so they never touch objects (loggers, caches) that are being torn down under them.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(status);
}
