// Local-server safety and cross-origin rules, as pure decisions over request headers.
// The server adapter asks these before a request reaches the router.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace zoral::http {

struct GuardPolicy {
  std::vector<std::string> allowed_origins;  // "*" alone allows any origin, without credentials
  std::vector<std::string> extra_hosts;      // host names accepted besides the loopback ones
  std::vector<std::string> host_exempt_prefixes;  // paths reachable through a public host name
};

// True for localhost, *.localhost, 127.0.0.0/8 and ::1, with or without a port.
bool is_loopback_host(std::string_view host_header);

// The refusal for a request that must not be served (400 for more than one Host header; 403 for
// a non-loopback Host, or a state-changing request from a foreign Origin), or nothing when it
// may proceed.
std::optional<Response> refuse_unsafe_request(const Request& request, const GuardPolicy& policy);

// The reply to a CORS preflight (OPTIONS with Origin and Access-Control-Request-Method),
// or nothing when the request is not a preflight.
std::optional<Response> answer_preflight(const Request& request, const GuardPolicy& policy);

// Adds the CORS headers that a reply to an allowed Origin carries.
void add_cors_headers(const Request& request, const GuardPolicy& policy, Response& response);

}  // namespace zoral::http
