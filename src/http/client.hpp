// Blocking outbound HTTP over libcurl: one easy handle per call, per-call time-outs, TLS
// verified, http and https only (also after redirects), a cap on the response size and, where
// the caller asks, a check of every address connected to.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/http.hpp"

namespace zoral::http {

// Decides whether a request may connect to an address, asked once the host name is resolved and
// again for every connection a redirect opens.
using AddressFilter = std::function<bool(const sockaddr& address)>;

// Loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10) and the unspecified
// address (which reaches this machine), also in their IPv4-mapped IPv6 forms.
bool is_local_address(const sockaddr& address);
// The filter that refuses local addresses: for fetching URLs that came from outside, whose
// reply must never be a service of this machine.
bool is_public_address(const sockaddr& address);

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  std::size_t max_response_bytes = 10 * 1024 * 1024;
  bool follow_redirects = false;
  long max_redirects = 5;
  std::string user_agent;
  bool accept_compressed = true;  // gzip/deflate/br decoded transparently
  AddressFilter address_allowed;  // empty: every address
};

struct ClientResponse {
  long status = 0;
  HeaderList headers;  // of the last response, after redirects
  std::string body;
  std::string effective_url;

  std::optional<std::string> header(std::string_view name) const;
  // The instant of the reply's Date header: when the server sent it, by its own clock.
  std::optional<std::chrono::system_clock::time_point> date() const;
  // How long the reply's Retry-After asks the client to wait from `now`: delay-seconds, or an
  // HTTP date (a date already past asks for no wait). Nothing when absent or unreadable.
  std::optional<std::chrono::seconds> retry_after(std::chrono::system_clock::time_point now) const;
};

// An HTTP date (RFC 9110: IMF-fixdate, and the obsolete RFC 850 and asctime forms).
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// The call did not produce a response: what went wrong, in terms callers choose on.
class TransportError : public std::runtime_error {
 public:
  enum class Kind { kConnect, kTimeout, kTooLarge, kRefusedScheme, kRefusedAddress, kOther };
  TransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// On a server's handler thread the call takes a place in the server's outbound lane, and throws
// LaneFullError (a 503) without sending anything when the lane is full (outbound_lane.hpp).
ClientResponse send(const ClientRequest& request);

}  // namespace zoral::http
