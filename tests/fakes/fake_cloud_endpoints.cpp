// What the fake cloud service answers, endpoint by endpoint, once a request's signature checked
// out. Each endpoint is one row; replies are deterministic so tests can rely on them.
#include "fakes/fake_cloud.hpp"

namespace zoral::test {

const std::vector<FakeEndpoint>& fake_cloud_endpoints() {
  static const std::vector<FakeEndpoint> endpoints = {
      {"POST", "/api/telemetry", [](const ReceivedRequest&) { return http::Response::json({{"status", "ok"}}); }},
  };
  return endpoints;
}

}  // namespace zoral::test
