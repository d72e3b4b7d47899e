// The back end's reads route over the project's HTTP client, loopback only.
#include "mcp/backend_client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/client.hpp"
#include "utils/outside_json.hpp"

namespace zoral::mcp {
namespace {

// Sends one JSON request to the local back end and sorts failures into two exception types.
// post_read takes its port from backend_port and its timeout from this atomic, which
// set_backend_timeout may change from another thread; the value is loaded once per call, so a
// change reaches later calls only.
std::atomic<std::chrono::milliseconds::rep> backend_timeout_ms{kBackendTimeout.count()};

std::optional<int> port_number(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "8080x"; 70000 parses but fails the range.
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

int backend_port() {
  const char* configured = std::getenv("ZORAL_API_PORT");
  if (configured) {
    if (const auto port = port_number(configured)) return *port;
  }
  return config::API_PORT;
}

nlohmann::json post_read(const nlohmann::json& body) {
  const std::chrono::milliseconds timeout{backend_timeout_ms.load()};
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(backend_port()) + "/api/reads";
  request.headers = {{"Content-Type", "application/json"}};
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // make dump throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = timeout;
  // Connecting may not take longer than the whole call, so a shortened timeout shortens this one
  // too.
  request.connect_timeout = std::min(request.connect_timeout, timeout);
  http::ClientResponse response;
  try {
    response = http::send(request);
  } catch (const http::TransportError& error) {
    // BackendUnreachable is itself a std::runtime_error, so a caller that tells the two apart must
    // catch it first.
    if (error.kind() == http::TransportError::Kind::kConnect) throw BackendUnreachable(error.what());
    throw std::runtime_error(error.what());
  }
  if (response.status >= 400) {
    throw BackendUnreachable("HTTP " + std::to_string(response.status) + " from " + request.url);
  }
  auto reply = utils::parse_outside_json<nlohmann::json>(response.body);
  if (reply.is_discarded()) throw std::runtime_error("The back end's reply is not JSON");
  return reply;
}

void set_backend_timeout(std::chrono::milliseconds timeout) { backend_timeout_ms.store(timeout.count()); }

}  // namespace zoral::mcp
