// Telemetry records captured for one test: a registered installation that reports to the fake
// cloud service, installed as the process's sender while the capture lives.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/instance.hpp"
#include "ai/proxy_client.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"

namespace zoral::test {

class TelemetryCapture {
 public:
  TelemetryCapture() {
    client_.register_instance();
    telemetry::install_sender(sender_);
  }
  ~TelemetryCapture() {
    telemetry::install_sender(nullptr);
    sender_->wait_idle();  // the sending threads use the client and the fake
  }

  // Every record sent so far, once the ones already reported have arrived.
  std::vector<nlohmann::json> records() {
    sender_->wait_idle();
    std::vector<nlohmann::json> records;
    for (const auto& request : fake_.requests_to("/api/telemetry")) records.push_back(nlohmann::json::parse(request.body));
    return records;
  }

 private:
  TempDir dir_;
  FakeCloud fake_;
  zoral::ai::InstanceManager instance_{dir_ / "instance.json"};
  std::string proxy_url_ = fake_.base_url();
  zoral::ai::ProxyClient client_{instance_, [this](const std::string& name) -> std::optional<std::string> {
                            if (name == "ZORAL_PROXY_URL") return proxy_url_;
                            return std::nullopt;
                          }};
  std::shared_ptr<telemetry::Sender> sender_ =
      std::make_shared<telemetry::Sender>([this]() -> zoral::ai::ProxyClient& { return client_; });
};

}  // namespace zoral::test
