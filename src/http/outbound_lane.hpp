// The share of a server's handler threads that may wait on outside services (the cloud, Google,
// web pages) at once. A stalled service then holds at most that share, and the threads local
// requests need stay free: an outbound call beyond the share is refused at once with a 503.
#pragma once

#include <atomic>
#include <cstddef>

#include "http/http.hpp"

namespace zoral::http {

// The refusal of an outbound call while the lane is full; the route answers it as 503.
class LaneFullError : public HttpError {
 public:
  LaneFullError();
};

// Thread-safe without a lock: the count of places taken is one atomic, and a binding belongs to
// the thread that made it.
class OutboundLane {
 public:
  // `capacity`: how many bound threads may be inside an outbound call at once; at least 1.
  explicit OutboundLane(std::size_t capacity);
  OutboundLane(const OutboundLane&) = delete;
  OutboundLane& operator=(const OutboundLane&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Binds the calling thread to `lane` while it lives (a server does so around each handler).
  // Threads of no lane, such as background workers, make their outbound calls unlimited.
  class Binding {
   public:
    explicit Binding(OutboundLane& lane);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    OutboundLane* previous_;
  };

  // Held by an outbound call for its whole length. On a thread bound to a full lane the
  // constructor throws LaneFullError; on a thread of no lane it takes nothing.
  class Place {
   public:
    Place();
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    OutboundLane* lane_;
  };

 private:
  bool try_take();
  void give_back();

  const std::size_t capacity_;
  std::atomic<std::size_t> in_use_{0};  // never above capacity_
};

}  // namespace zoral::http
