// The outbound lane's count of places and the thread's binding to its lane.
#include "http/outbound_lane.hpp"

#include <algorithm>

namespace zoral::http {
namespace {

thread_local OutboundLane* bound_lane = nullptr;

}  // namespace

LaneFullError::LaneFullError()
    : HttpError(503, "Too many requests are waiting on outside services; try again shortly") {}

// A capacity of 0 is raised to 1, or each call from a bound thread would be refused.
OutboundLane::OutboundLane(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool OutboundLane::try_take() {
  std::size_t used = in_use_.load();
  do {
    // A failed exchange reloads `used`, so the limit is tested again against the fresh count and
    // two threads cannot both take the last place.
    if (used >= capacity_) return false;
  } while (!in_use_.compare_exchange_weak(used, used + 1));
  return true;
}

void OutboundLane::give_back() { in_use_.fetch_sub(1); }

OutboundLane::Binding::Binding(OutboundLane& lane) : previous_(bound_lane) { bound_lane = &lane; }

OutboundLane::Binding::~Binding() { bound_lane = previous_; }

OutboundLane::Place::Place() : lane_(bound_lane) {
  // When this throws, the destructor does not run, so an untaken place is never given back.
  if (lane_ && !lane_->try_take()) throw LaneFullError();
}

OutboundLane::Place::~Place() {
  if (lane_) lane_->give_back();
}

}  // namespace zoral::http
