// The application's routes served inside a benchmark process on a free loopback port, and the
// heap settings of a long-running server. Bench programs only.
#pragma once

#include <malloc.h>

#include <cstdint>

#include "app/app.hpp"
#include "http/server.hpp"
#include "http_bench_support.hpp"

namespace zoral::bench {

// Freed memory stays in the heap, as in a long-running server.
inline void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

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
