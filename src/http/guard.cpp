// Host and Origin checks against DNS rebinding and cross-site requests, and CORS replies.
#include "http/guard.hpp"

#include <algorithm>
#include <arpa/inet.h>

#include "utils/text.hpp"

namespace zoral::http {
namespace {

constexpr std::string_view kAllowedMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

// "host:port" / "[v6]:port" -> host name alone, lower case.
std::string host_name(std::string_view host_header) {
  // A bracketed IPv6 host ends at its bracket: in "[::1]:8080" the bracket sits at index 4, so
  // three characters from index 1 give "::1". With no closing bracket, all that follows "[" is the
  // name.
  if (host_header.starts_with('[')) {
    auto close = host_header.find(']');
    return utils::lower_ascii(host_header.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = host_header.rfind(':');
  // A port is cut only when the first colon is also the last. "localhost:8000" becomes
  // "localhost", while a bare "::1" stays whole and can still be read as IPv6.
  if (colon != std::string_view::npos && host_header.find(':') == colon) host_header = host_header.substr(0, colon);
  return utils::lower_ascii(host_header);
}

// "*" is a wildcard only as the sole entry; beside others it is ordinary text to compare.
bool wildcard(const GuardPolicy& policy) {
  return policy.allowed_origins.size() == 1 && policy.allowed_origins.front() == "*";
}

bool origin_allowed(std::string_view origin, const GuardPolicy& policy) {
  if (wildcard(policy)) return true;
  // The whole origin must equal an entry character for character, so scheme, letter case and port
  // all count.
  return std::find(policy.allowed_origins.begin(), policy.allowed_origins.end(), origin) !=
         policy.allowed_origins.end();
}

// Anything but these three exact upper-case names counts as changing state, so an unknown method
// gets the stricter check.
bool is_state_changing(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool host_exempt(const Request& request, const GuardPolicy& policy) {
  // Prefixes are compared as plain text, not by path segment: "/pub" also covers "/public".
  return std::any_of(policy.host_exempt_prefixes.begin(), policy.host_exempt_prefixes.end(),
                     [&](const std::string& prefix) { return request.path.starts_with(prefix); });
}

}  // namespace

bool is_loopback_host(std::string_view host_header) {
  const std::string name = host_name(host_header);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<Response> refuse_unsafe_request(const Request& request, const GuardPolicy& policy) {
  // Which of several Host headers names the site is anyone's guess: HTTP asks for a 400.
  if (request.header_count("Host") > 1) return error_reply(400, "More than one Host header");
  // An exempt path skips only the Host check; the Origin check below still applies to it.
  if (!host_exempt(request, policy)) {
    const std::string host = request.header("Host").value_or("");
    // The header is reduced to a lower-case name without port or brackets first, so entries of
    // extra_hosts must be written that way to match.
    const bool extra = std::find(policy.extra_hosts.begin(), policy.extra_hosts.end(), host_name(host)) !=
                       policy.extra_hosts.end();
    if (!is_loopback_host(host) && !extra) return error_reply(403, "Host not allowed");
  }
  if (is_state_changing(request.method)) {
    // A request without Origin passes, since clients other than browsers often send none.
    if (auto origin = request.header("Origin"); origin && !origin_allowed(*origin, policy))
      return error_reply(403, "Origin not allowed");
  }
  return std::nullopt;
}

std::optional<Response> answer_preflight(const Request& request, const GuardPolicy& policy) {
  if (request.method != "OPTIONS") return std::nullopt;
  auto origin = request.header("Origin");
  auto requested_method = request.header("Access-Control-Request-Method");
  if (!origin || !requested_method) return std::nullopt;
  if (!origin_allowed(*origin, policy)) return Response::text("Disallowed CORS origin", "text/plain", 400);
  Response reply = Response::text("OK", "text/plain", 200);
  add_cors_headers(request, policy, reply);
  reply.with_header("Access-Control-Allow-Methods", std::string(kAllowedMethods)).with_header("Access-Control-Max-Age", "600");
  if (auto requested_headers = request.header("Access-Control-Request-Headers"))
    reply.with_header("Access-Control-Allow-Headers", *requested_headers);
  return reply;
}

void add_cors_headers(const Request& request, const GuardPolicy& policy, Response& response) {
  auto origin = request.header("Origin");
  if (!origin || !origin_allowed(*origin, policy)) return;
  // Browsers reject "*" together with credentials, so this branch sends no Allow-Credentials. The
  // value is the same for each origin, so no Vary is needed either.
  if (wildcard(policy)) {
    response.with_header("Access-Control-Allow-Origin", "*");
    return;
  }
  // The value depends on the asking origin; Vary keeps a cache from handing one origin's reply to
  // another.
  response.with_header("Access-Control-Allow-Origin", *origin)
      .with_header("Access-Control-Allow-Credentials", "true")
      .with_header("Vary", "Origin");
}

}  // namespace zoral::http
