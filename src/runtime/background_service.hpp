// What every process-wide background service offers the application's start-up and shut-down.
#pragma once

#include <asio/io_context.hpp>

namespace zoral::runtime {

class BackgroundService {
 public:
  virtual ~BackgroundService() = default;
  // Called on the event loop thread: keeps the loop, schedules its tasks and returns at once.
  // Calling it on a running service does nothing.
  virtual void start(asio::io_context& loop) = 0;
  // Marks the service stopped and cancels its tasks; synchronous and never throws.
  virtual void stop() noexcept = 0;
};

}  // namespace zoral::runtime
