// A cloud client wired to its own in-process fake cloud service, with an identity in a
// temporary folder; its time-outs are the real ones unless a test that stalls the fake cuts them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <utility>

#include "ai/proxy_client.hpp"
#include "config/config.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"

namespace zoral::test {

// The factor of every cloud time-out for the tests that stall an endpoint to see a time-out fire:
// a stalled 10 s endpoint fails in half a second. Every other test keeps the real time-outs, so a
// loaded machine cannot turn a slow answer of the fake into a failure.
inline constexpr double kStalledCloudTimeoutFactor = 0.05;

// The environment of a client that talks to the fake cloud service at `url`.
inline config::EnvLookup cloud_env(std::string url) {
  return [url = std::move(url)](const std::string& name) -> std::optional<std::string> {
    if (name == "ZORAL_PROXY_URL") return url;
    return std::nullopt;
  };
}

struct CloudClientFixture {
  // The client's time-outs are the real ones times `timeout_factor`.
  explicit CloudClientFixture(double timeout_factor = 1.0)
      : client{instance, cloud_env(fake.base_url()), timeout_factor} {}

  TempDir dir;
  FakeCloud fake;
  ai::InstanceManager instance{dir / "instance.json"};
  ai::ProxyClient client;
};

// A CloudClientFixture whose client get_proxy_client() answers while it lives, so the services
// that call the cloud reach its fake.
struct InstalledCloudClient : CloudClientFixture {
  explicit InstalledCloudClient(double timeout_factor = 1.0) : CloudClientFixture(timeout_factor) {
    ai::install_proxy_client(&client);
  }
  ~InstalledCloudClient() {
    ai::install_proxy_client(nullptr);
    telemetry::wait_for_reports();  // reports already on their way still use this client
  }
  InstalledCloudClient(const InstalledCloudClient&) = delete;
  InstalledCloudClient& operator=(const InstalledCloudClient&) = delete;
};

// While it lives, get_proxy_client() answers a client over `cloud`'s fake and identity whose
// time-outs are cut by kStalledCloudTimeoutFactor; afterwards `cloud`'s own client again. For a
// test whose fixture installs the cloud and that stalls an endpoint to see a time-out fire.
class ImpatientCloudClient {
 public:
  explicit ImpatientCloudClient(InstalledCloudClient& cloud)
      : client{cloud.instance, cloud_env(cloud.fake.base_url()), kStalledCloudTimeoutFactor}, cloud_(cloud) {
    ai::install_proxy_client(&client);
  }
  ~ImpatientCloudClient() {
    ai::install_proxy_client(&cloud_.client);
    telemetry::wait_for_reports();
  }
  ImpatientCloudClient(const ImpatientCloudClient&) = delete;
  ImpatientCloudClient& operator=(const ImpatientCloudClient&) = delete;

  ai::ProxyClient client;

 private:
  InstalledCloudClient& cloud_;
};

// The message of the `Base` error that `run` throws, checked to be of exactly `expected`'s
// type; any other outcome fails the test.
template <class Base, class Run>
std::string error_of(Run run, std::type_index expected) {
  try {
    run();
  } catch (const Base& error) {
    EXPECT_EQ(std::type_index(typeid(error)), expected) << error.what();
    return error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not of the expected error family: " << error.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

template <class Run>
std::string proxy_error_of(Run run, std::type_index expected) {
  return error_of<ai::ProxyError>(std::move(run), expected);
}

}  // namespace zoral::test
