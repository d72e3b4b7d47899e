// The faults a fake outside service can be told to show per endpoint path, or on every Nth
// request under a path prefix: a canned reply of any status, or a stall before answering.
// Thread-safe; a stall ends early when the fake releases its waiting handlers (on stop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // Every `n`th request to a path that starts with `prefix`, counted from this call on.
  void fail_every(std::size_t n, const std::string& prefix, int status, std::string body);
  void stall_every(std::size_t n, const std::string& prefix, std::chrono::milliseconds duration);
  void clear();
  // Only the canned reply of `path`; its other faults stay.
  void clear_failure(const std::string& path);
  // Ends every stall: the handlers held now answer at once, and later requests are not held.
  void end_stalls();

  // Waits out the stalls that meet `path`, if any, then answers its canned reply, if any.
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

  // A fault of every Nth request under a prefix, with the count of those seen so far.
  template <class Fault>
  struct EveryNth {
    std::size_t n;
    Fault fault;
    std::size_t seen = 0;
    bool due() { return ++seen % n == 0; }
  };

  std::chrono::milliseconds stall_for(const std::string& path);
  std::optional<CannedReply> canned_reply_for(const std::string& path);

  std::mutex mutex_;
  std::condition_variable released_;
  bool releasing_ = false;
  std::size_t stalls_ended_ = 0;  // how many times end_stalls() ran
  std::map<std::string, CannedReply, std::less<>> failures_;
  std::map<std::string, std::chrono::milliseconds, std::less<>> stalls_;
  std::map<std::string, EveryNth<CannedReply>, std::less<>> periodic_failures_;  // by prefix
  std::map<std::string, EveryNth<std::chrono::milliseconds>, std::less<>> periodic_stalls_;
};

}  // namespace zoral::test
