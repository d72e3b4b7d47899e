// A release manifest published on loopback: the test sets its reply and counts the fetches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.hpp"

namespace zoral::test {

class ManifestServer {
 public:
  ManifestServer();

  void serve(std::string body, int status = 200);
  std::string last_user_agent();
  std::string url() const;

  std::atomic<int> hits{0};

 private:
  std::uint16_t port_;
  std::mutex mutex_;
  std::string body_;
  int status_ = 200;
  std::string user_agent_;
  std::unique_ptr<http::Server> server_;
};

// A manifest whose latest release is `version` for the given platform keys.
std::string manifest_json(const std::string& version, const std::string& platform = "linux-x86_64");

}  // namespace zoral::test
