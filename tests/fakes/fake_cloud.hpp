// A stand-in for the cloud service: a real HTTP server on loopback that issues signing keys at
// registration, checks the signature of every other request (401 when it is wrong), records all
// it receives and can be told to fail, stall or refuse. Used in-process by tests; also runnable
// on its own (zoral-fake-cloud) for manual runs. Touches nothing but its own port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "http/server.hpp"

namespace zoral::test {

struct ReceivedRequest {
  std::string method;
  std::string path;  // as the client signs it: after the fake's path prefix, query string included
  http::HeaderList headers;
  std::string body;
  bool signature_valid = false;  // registration is never signed

  std::optional<std::string> header(std::string_view name) const;
  nlohmann::ordered_json json() const;  // the body parsed; throws when it is no JSON
};

// What an endpoint answers to a request whose signature checked out.
using FakeEndpointHandler = std::function<http::Response(const ReceivedRequest&)>;

struct FakeEndpoint {
  std::string method;
  std::string path;  // without query string
  FakeEndpointHandler handler;
};

// The endpoints the fake answers besides registration, defined in fake_cloud_endpoints.cpp:
// adding an endpoint is adding a row there.
const std::vector<FakeEndpoint>& fake_cloud_endpoints();

struct FakeCloudOptions {
  std::uint16_t port = 0;   // 0: a free loopback port
  std::string path_prefix;  // e.g. "/proxy", for base URLs that carry a path of their own
};

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // http://127.0.0.1:<port><path prefix>
  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  // Per endpoint path (without query string, e.g. "/api/register"): answer with this reply
  // instead of the endpoint's own.
  void fail(const std::string& path, int status, std::string body, http::HeaderList headers = {});
  // Holds each request to `path` for `duration` (or until the fake stops) before answering.
  void stall(const std::string& path, std::chrono::milliseconds duration);
  void clear_faults();

  // Closes the port, so every connection is refused, and opens it again. Refusal is of the whole
  // service: a refused connection never gets as far as naming its path.
  void refuse_connections();
  void accept_connections();

  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests to `path` arrived; false on time-out.
  bool wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const;
  // The key issued to an installation at its registration.
  std::optional<std::string> issued_key(const std::string& instance_id) const;

 private:
  struct CannedReply {
    int status;
    std::string body;
    http::HeaderList headers;
  };
  struct Registration {
    std::string secret;
    std::string signing_key;
  };

  http::Response serve(http::Request& request);
  http::Response answer(const ReceivedRequest& received);
  http::Response register_instance(const ReceivedRequest& received);
  bool signature_checks_out(const ReceivedRequest& received) const;
  void wait_out_stall(const std::string& path);
  void start_server();
  void stop_server();

  FakeCloudOptions options_;
  std::uint16_t port_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a request arrived, or stalls are to end
  bool releasing_stalls_ = false;
  std::vector<ReceivedRequest> received_;
  std::map<std::string, CannedReply, std::less<>> failures_;
  std::map<std::string, std::chrono::milliseconds, std::less<>> stalls_;
  std::map<std::string, Registration, std::less<>> registrations_;  // by instance id
};

}  // namespace zoral::test
