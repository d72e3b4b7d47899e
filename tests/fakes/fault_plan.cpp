// Per-path canned replies and stalls of the fakes.
#include "fakes/fault_plan.hpp"

namespace zoral::test {

void FaultPlan::fail(const std::string& path, int status, std::string body, http::HeaderList headers) {
  std::lock_guard lock(mutex_);
  failures_[path] = CannedReply{status, std::move(body), std::move(headers)};
}

void FaultPlan::stall(const std::string& path, std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  stalls_[path] = duration;
}

void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  failures_.clear();
  stalls_.clear();
}

std::optional<http::Response> FaultPlan::apply(const std::string& path) {
  std::unique_lock lock(mutex_);
  if (auto stall = stalls_.find(path); stall != stalls_.end())
    released_.wait_for(lock, stall->second, [this] { return releasing_; });
  const auto failure = failures_.find(path);
  if (failure == failures_.end()) return std::nullopt;
  http::Response canned = http::Response::text(failure->second.body, "application/json", failure->second.status);
  for (const auto& [name, value] : failure->second.headers) canned.with_header(name, value);
  return canned;
}

void FaultPlan::release() {
  {
    std::lock_guard lock(mutex_);
    releasing_ = true;
  }
  released_.notify_all();
}

void FaultPlan::resume() {
  std::lock_guard lock(mutex_);
  releasing_ = false;
}

}  // namespace zoral::test
