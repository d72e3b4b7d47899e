// The HTTP server: two network threads read requests, write replies and answer the routes that
// never block; a pool of threads runs the other handlers of one Router, behind the local-server guard.
// The only users of the underlying server library are in server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  // answered on a network thread without the hand-off to a handler thread. Matched against
  // the path as received: any other spelling of it runs on the pool, as every other route does.
  std::vector<std::string> non_blocking_paths;
  // Called on a handler thread once no request has arrived or run for about `idle_delay`
  // (between one and two of them), and again only after the next request: for giving back what
  // a burst of requests left behind. Nothing when empty.
  std::function<void()> when_idle;
  // Then called once on each handler thread, for what a thread keeps for itself (its heap
  // arena's free top). A thread that has taken its call waits until every handler thread has
  // taken one, so that none takes two, but no longer than `idle_meeting_wait`: so long can a
  // thread still busy with a request hold the others up. Nothing when empty.
  std::function<void()> when_idle_on_each_thread;
  std::chrono::milliseconds idle_delay{2000};
  std::chrono::milliseconds idle_meeting_wait{100};
  // How many handler threads may wait on outside services at once (outbound_lane.hpp). Default
  // half of `threads`; never more than threads - 1, so local requests keep threads of their own.
  std::optional<std::size_t> outbound_threads{};
  // How many connections may be open at once; more wait in the listen queue until one closes.
  // Default: half the process's descriptor limit at start, so that connections alone never take
  // the descriptors the database, uploads and outside calls need.
  std::optional<std::size_t> max_connections{};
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
