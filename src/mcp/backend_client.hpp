// The MCP program's one call to the running back end: a new read handed over on the loopback
// interface, because fetching and extracting a page is the back end's work.
#pragma once

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zoral::mcp {

inline constexpr std::chrono::milliseconds kBackendTimeout{30000};

// No connection to the back end, or an HTTP error status from it.
class BackendUnreachable : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ZORAL_API_PORT when it holds a port number, else config::API_PORT.
int backend_port();

// POSTs `body` as JSON to http://127.0.0.1:{backend_port()}/api/reads and answers the reply's
// JSON. Throws BackendUnreachable, or std::runtime_error for a time-out while waiting and a reply
// that is not JSON.
nlohmann::json post_read(const nlohmann::json& body);

// The time post_read waits in all (kBackendTimeout unless a test shortens it). Thread-safe.
void set_backend_timeout(std::chrono::milliseconds timeout);

}  // namespace zoral::mcp
