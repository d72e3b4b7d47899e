// Shipped back ends that sync through one in-process fake cloud, set up as a desktop is: each on
// a throw-away home with its credentials in memory, its installation and its device registered;
// a second device joined to the first's account through a link code redeemed at the fake.
// Bench programs only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend_process.hpp"
#include "cloud_bench_support.hpp"
#include "fakes/fake_cloud.hpp"

namespace zoral::bench {

// A home folder of its own for one child back end (HOME and the XDG folders inside it), removed
// on destruction.
class ChildHome {
 public:
  ChildHome() : path_(make_temp_folder()) {}
  ~ChildHome() { std::filesystem::remove_all(path_); }
  ChildHome(const ChildHome&) = delete;
  ChildHome& operator=(const ChildHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path database() const { return path_ / "data" / "zoral" / "zoral.db"; }
  Environment environment() const {
    return {{"HOME", path_.string()},
            {"XDG_DATA_HOME", (path_ / "data").string()},
            {"XDG_CONFIG_HOME", (path_ / "config").string()},
            {"XDG_CACHE_HOME", (path_ / "cache").string()}};
  }

 private:
  std::filesystem::path path_;
};

// One request on a connection of its own; answers the reply's JSON (null for an empty body) and
// throws unless the status is `expected`.
inline nlohmann::json call_json(std::uint16_t port, const std::string& method, const std::string& path,
                                int expected = 200, const std::string& body = "") {
  KeepAliveClient client(port);
  const int status = client.request(method, path, body);
  if (status != expected)
    throw std::runtime_error(method + " " + path + " answered " + std::to_string(status) + ": " + client.body());
  return client.body().empty() ? nlohmann::json() : nlohmann::json::parse(client.body());
}

// The shipped back end on a home of its own, on `cloud`, with credentials in memory and every
// device-sync delay divided by `time_scale` (ZORAL_SYNC_TIME_SCALE); its installation and its
// device registered under `device_name` once the constructor returns. It may be stopped and
// started again on the same home (on another port); process() and port() hold only while it runs.
class SyncedBackend {
 public:
  SyncedBackend(const test::FakeCloud& cloud, const std::string& device_name, double time_scale)
      : environment_(environment(cloud, time_scale)),
        process_(std::make_unique<BackendProcess>(built_backend(), home_.path(), environment_)) {
    call_json(port(), "POST", "/api/ai/register");
    const auto reply =
        call_json(port(), "POST", "/api/sync-v2/register", 200, nlohmann::json{{"device_name", device_name}}.dump());
    device_id_ = reply.value("device_id", "");
  }

  const ChildHome& home() const { return home_; }
  const BackendProcess& process() const { return *process_; }
  std::uint16_t port() const { return process_->port(); }
  const std::string& device_id() const { return device_id_; }
  bool running() const { return process_ != nullptr; }

  // Ends the program: with SIGTERM and its clean shut-down, or with SIGKILL when `hard`.
  void stop(bool hard = false) {
    if (hard) process_->kill_now();
    process_.reset();
  }
  // Starts the program again on its home. The memory store lost the device's secret with the
  // last process, so the device recovers it from the cloud as a user would.
  void start_again() {
    process_ = std::make_unique<BackendProcess>(built_backend(), home_.path(), environment_);
    call_json(port(), "POST", "/api/sync-v2/recover/regenerate");
  }

  // The active devices this back end lists through /api/sync-v2/devices (0 on an error).
  std::size_t active_devices() const {
    KeepAliveClient client(port());
    if (client.request("GET", "/api/sync-v2/devices") != 200) return 0;
    std::size_t active = 0;
    for (const auto& device : nlohmann::json::parse(client.body()).value("devices", nlohmann::json::array()))
      if (device.value("status", "") == "active") ++active;
    return active;
  }

 private:
  Environment environment(const test::FakeCloud& cloud, double time_scale) const {
    Environment env = home_.environment();
    env["ZORAL_PROXY_URL"] = cloud.base_url();
    env["ZORAL_CREDENTIAL_STORE"] = "memory";
    env["ZORAL_SYNC_TIME_SCALE"] = std::to_string(time_scale);
    return env;
  }

  ChildHome home_;
  Environment environment_;
  std::unique_ptr<BackendProcess> process_;
  std::string device_id_;
};

// The second back end's device joins the first's account through a link code of the first;
// returns once both list `devices` active devices (the account's count after the join), throws
// after `timeout`.
inline void link_devices(test::FakeCloud& cloud, const SyncedBackend& first, const SyncedBackend& second,
                         std::chrono::seconds timeout = std::chrono::seconds(30), std::size_t devices = 2) {
  const auto code = call_json(first.port(), "POST", "/api/sync-v2/link-code");
  cloud.sync().redeem_link_code(code.value("code", ""), second.device_id());
  for (const auto deadline = Clock::now() + timeout;
       first.active_devices() != devices || second.active_devices() != devices;) {
    if (Clock::now() > deadline) throw std::runtime_error("the two devices never listed each other");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zoral::bench
