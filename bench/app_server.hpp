// The application's routes served inside a benchmark process on a free loopback port. Bench
// programs only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/app.hpp"
#include "database/connection.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "bench_store.hpp"
#include "http_bench_support.hpp"

namespace zoral::bench {

// A throw-away home for one benchmark run: HOME and the XDG folders in a temporary folder, logs
// at warnings only and the shipped migrations applied; removed again, idle connections closed,
// on destruction.
class BenchHome {
 public:
  explicit BenchHome(std::string_view name) : path_(fresh_home(name)) {
    use_home(path_);
    log::root()->set_level(spdlog::level::warn);
    spdlog::set_level(spdlog::level::warn);
    app::init_db(app::migrations_folder());
  }
  ~BenchHome() {
    database::close_idle_connections();
    std::filesystem::remove_all(path_);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every route set served on 127.0.0.1 from construction until destruction.
class AppServer {
 public:
  AppServer() : port_(free_loopback_port()), server_(options(port_), app::build_router(false)) { server_.start(); }
  std::uint16_t port() const { return port_; }
  // Lets running handlers finish and joins the server's threads (also done on destruction).
  void stop() { server_.stop(); }

 private:
  static http::ServerOptions options(std::uint16_t port) {
    http::ServerOptions options;
    options.port = port;
    return options;
  }

  std::uint16_t port_;
  http::Server server_;
};

}  // namespace zoral::bench
