// Blocking outbound HTTP over libcurl: one easy handle per call, per-call time-outs, TLS
// verified, http and https only (also after redirects) and a cap on the response size.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/http.hpp"

namespace zoral::http {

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
};

struct ClientResponse {
  long status = 0;
  HeaderList headers;  // of the last response, after redirects
  std::string body;
  std::string effective_url;

  std::optional<std::string> header(std::string_view name) const;
};

// The call did not produce a response: what went wrong, in terms callers choose on.
class TransportError : public std::runtime_error {
 public:
  enum class Kind { kConnect, kTimeout, kTooLarge, kRefusedScheme, kOther };
  TransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

ClientResponse send(const ClientRequest& request);

}  // namespace zoral::http
