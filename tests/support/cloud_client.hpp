// A cloud client wired to its own in-process fake cloud service, with an identity in a
// temporary folder and time-outs scaled by the one time-out factor of the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <utility>

#include "ai/proxy_client.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"

namespace zoral::test {

// Scales every cloud time-out in tests: a stalled 10 s endpoint fails a test in half a second,
// while the largest bodies (a 200,000-character transcript, 120 s: 6 s) still get through under
// the sanitizers.
inline constexpr double kCloudTimeoutFactor = 0.05;

struct CloudClientFixture {
  TempDir dir;
  FakeCloud fake;
  ai::InstanceManager instance{dir / "instance.json"};
  ai::ProxyClient client{instance,
                         [url = fake.base_url()](const std::string& name) -> std::optional<std::string> {
                           if (name == "ZORAL_PROXY_URL") return url;
                           return std::nullopt;
                         },
                         kCloudTimeoutFactor};
};

// A CloudClientFixture whose client get_proxy_client() answers while it lives, so the services
// that call the cloud reach its fake.
struct InstalledCloudClient : CloudClientFixture {
  InstalledCloudClient() { ai::install_proxy_client(&client); }
  ~InstalledCloudClient() {
    ai::install_proxy_client(nullptr);
    telemetry::wait_for_reports();  // reports already on their way still use this client
  }
  InstalledCloudClient(const InstalledCloudClient&) = delete;
  InstalledCloudClient& operator=(const InstalledCloudClient&) = delete;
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
