// The application's routes served inside a benchmark process on a free loopback port. Bench
// programs only.
#pragma once

#include <cstdint>

#include "app/app.hpp"
#include "http/server.hpp"
#include "http_bench_support.hpp"

namespace zoral::bench {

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
