// The faults a fake outside service can be told to show per endpoint path: a canned reply of any
// status, or a stall before answering. Thread-safe; a stall ends early when the fake releases
// its waiting handlers (on stop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace zoral::test {

class FaultPlan {
 public:
  void fail(const std::string& path, int status, std::string body, http::HeaderList headers = {});
  void stall(const std::string& path, std::chrono::milliseconds duration);
  void clear();

  // Waits out the stall of `path`, if any, then answers its canned reply, if any.
  std::optional<http::Response> apply(const std::string& path);
  // Lets every stalled handler go, now and until resume() (the fake is stopping).
  void release();
  void resume();

 private:
  struct CannedReply {
    int status;
    std::string body;
    http::HeaderList headers;
  };

  std::mutex mutex_;
  std::condition_variable released_;
  bool releasing_ = false;
  std::map<std::string, CannedReply, std::less<>> failures_;
  std::map<std::string, std::chrono::milliseconds, std::less<>> stalls_;
};

}  // namespace zoral::test
