// The application's routes served inside a benchmark process on a free loopback port. Bench
// programs only.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "database/connection.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "http_bench_support.hpp"

namespace zoral::bench {

// A throw-away home for one benchmark run: HOME and the XDG folders in a temporary folder, logs
// at warnings only and the shipped migrations applied; removed again, idle connections closed,
// on destruction.
class BenchHome {
 public:
  explicit BenchHome(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / fmt::format("zoral-{}-bench-{}", name, getpid())) {
    std::filesystem::remove_all(path_);
    setenv("HOME", path_.c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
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
