// The HTTP server: one network thread reads requests, writes replies and answers the routes that
// never block; a pool of threads runs the other handlers of one Router, behind the local-server guard.
// The only users of the underlying server library are in server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/guard.hpp"
#include "http/http.hpp"

namespace zoral::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
  std::size_t threads = 16;  // handler threads: every handler may block, so the pool is generous
  GuardPolicy guard;
  std::vector<std::string> redacted_query_keys;  // values shown as "[REDACTED]" in the request log
  // GET paths whose routes never block (no database, no outside call: an answer from memory),
  // answered on the network thread without the hand-off to a handler thread. Matched against
  // the path as received: any other spelling of it runs on the pool, as every other route does.
  std::vector<std::string> non_blocking_paths;
  // Called on a handler thread once no request has arrived or run for about `idle_delay`
  // (between one and two of them), and again only after the next request: for giving back what
  // a burst of requests left behind. Nothing when empty.
  std::function<void()> when_idle;
  std::chrono::milliseconds idle_delay{2000};
};

// Runs guard, preflight, router and CORS headers for one request; what the server does per request,
// kept apart from the network so it can be tested directly.
Response handle_request(const Router& router, const GuardPolicy& guard, Request& request);

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<const Router> router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; returns once the socket listens. Throws when it cannot bind.
  void start();
  // Stops accepting, lets running handlers finish and joins the threads. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zoral::http
