// Per-path and every-Nth-request canned replies and stalls of the fakes.
#include "fakes/fault_plan.hpp"

#include <algorithm>
#include <stdexcept>

namespace zoral::test {

// An entry matches only its exact path and answers every request to it until cleared. A second
// call for the same path replaces the first reply.
void FaultPlan::fail(const std::string& path, int status, std::string body, http::HeaderList headers) {
  std::lock_guard lock(mutex_);
  failures_[path] = CannedReply{status, std::move(body), std::move(headers)};
}

void FaultPlan::stall(const std::string& path, std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  stalls_[path] = duration;
}

void FaultPlan::fail_every(std::size_t n, const std::string& prefix, int status, std::string body) {
  // due() takes the count modulo n, so zero would divide by zero there.
  if (n == 0) throw std::invalid_argument("fail_every needs n of at least 1");
  std::lock_guard lock(mutex_);
  // Assigning a whole new EveryNth also puts its count back to zero: repeating the call for a
  // prefix restarts its cycle.
  periodic_failures_.insert_or_assign(prefix, EveryNth<CannedReply>{n, CannedReply{status, std::move(body), {}}});
}

void FaultPlan::stall_every(std::size_t n, const std::string& prefix, std::chrono::milliseconds duration) {
  if (n == 0) throw std::invalid_argument("stall_every needs n of at least 1");
  std::lock_guard lock(mutex_);
  periodic_stalls_.insert_or_assign(prefix, EveryNth<std::chrono::milliseconds>{n, duration});
}

void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  failures_.clear();
  stalls_.clear();
  periodic_failures_.clear();
  periodic_stalls_.clear();
}

void FaultPlan::clear_failure(const std::string& path) {
  std::lock_guard lock(mutex_);
  failures_.erase(path);
}

void FaultPlan::end_stalls() {
  {
    std::lock_guard lock(mutex_);
    stalls_.clear();
    periodic_stalls_.clear();
    // Handlers already waiting compare this count with the one they saw at the start. Erasing the
    // stalls alone would not wake them, since each holds its own duration.
    ++stalls_ended_;
  }
  released_.notify_all();
}

// The longest of the stalls that meet `path`; counts the request for every periodic stall.
std::chrono::milliseconds FaultPlan::stall_for(const std::string& path) {
  std::chrono::milliseconds longest{0};
  if (auto stall = stalls_.find(path); stall != stalls_.end()) longest = stall->second;
  // due() runs only after the prefix matches, so other paths don't advance the count. With n = 3,
  // matching requests 3, 6 and 9 stall.
  for (auto& [prefix, periodic] : periodic_stalls_)
    if (path.starts_with(prefix) && periodic.due()) longest = std::max(longest, periodic.fault);
  return longest;
}

// The path's own reply first; counts the request for every periodic failure.
std::optional<FaultPlan::CannedReply> FaultPlan::canned_reply_for(const std::string& path) {
  std::optional<CannedReply> reply;
  // due() stands before the !reply test so that every matching count advances, even once a reply
  // is chosen. When several are due, the first in map order wins: "/api" before "/api/tasks".
  for (auto& [prefix, periodic] : periodic_failures_)
    if (path.starts_with(prefix) && periodic.due() && !reply) reply = periodic.fault;
  // Looked up last, so the path's own reply overrides a periodic one whose count has already moved
  // on.
  if (auto failure = failures_.find(path); failure != failures_.end()) reply = failure->second;
  return reply;
}

std::optional<http::Response> FaultPlan::apply(const std::string& path) {
  std::unique_lock lock(mutex_);
  if (const auto stall = stall_for(path); stall.count() > 0) {
    const std::size_t ended = stalls_ended_;
    // The wait gives up the mutex, so other requests and changes to the plan go on meanwhile. If
    // releasing_ is already set, it returns at once.
    released_.wait_for(lock, stall, [&] { return releasing_ || stalls_ended_ != ended; });
  }
  // Chosen after the stall, so a reply set or cleared during the wait takes effect for this
  // request.
  const auto failure = canned_reply_for(path);
  if (!failure) return std::nullopt;
  http::Response canned = http::Response::text(failure->body, "application/json", failure->status);
  for (const auto& [name, value] : failure->headers) canned.with_header(name, value);
  return canned;
}

// Only the waiting ends: the plan stays as it is, and released handlers still answer their canned
// replies.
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
