// A stand-in for the running back end as the MCP program reaches it: POST /api/reads on a free
// loopback port, recording every body and answering a stored read, an error status, a body that
// is not JSON or nothing for a while. Touches nothing but its own port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "http/server.hpp"

namespace zoral::test {

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();

  // 201 with {"id": id, "url": the URL sent, "title": title or null}: the default, id "read-1".
  void answer_created(std::string id, std::optional<std::string> title = std::nullopt);
  // That status with a {"detail": ...} body.
  void answer_status(int status);
  // 201 with these bytes as the body.
  void answer_raw(std::string body);
  // Waits this long before answering.
  void stall_for(std::chrono::milliseconds delay);
  // Closes the port: later calls are refused.
  void stop();

  std::uint16_t port() const { return port_; }
  std::vector<nlohmann::json> bodies() const;

 private:
  http::Response answer(const http::Request& request);

  std::uint16_t port_;
  mutable std::mutex mutex_;
  int status_ = 201;
  std::string id_ = "read-1";
  std::optional<std::string> title_;
  std::optional<std::string> raw_body_;
  std::chrono::milliseconds delay_{0};
  std::vector<nlohmann::json> bodies_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace zoral::test
