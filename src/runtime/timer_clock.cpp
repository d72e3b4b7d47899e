// The loop clock: asio steady timers on the attached event loop.
#include "runtime/timer_clock.hpp"

#include <asio/steady_timer.hpp>
#include <atomic>

namespace zoral::runtime {
namespace {

// Turns a due time and a callback into an asio timer on the loop attached last, and hands the
// timer to the caller, who keeps it alive for as long as the callback is wanted. Until a loop is
// attached, a start gives nullptr.
class LoopClock final : public TimerClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> start_timer(time_point due, std::function<void()> fire) override {
    asio::io_context* loop = loop_.load();
    if (!loop) return nullptr;
    auto timer = std::make_unique<LoopTimer>(*loop, due);
    timer->timer.async_wait([fire = std::move(fire)](const std::error_code& error) {
      // Destroying the timer completes the wait with an error (operation_aborted), so a cancelled
      // timer ends here without calling fire.
      if (!error) fire();
    });
    return timer;
  }

  void attach(asio::io_context& loop) override { loop_.store(&loop); }

 private:
  struct LoopTimer final : Timer {
    LoopTimer(asio::io_context& loop, time_point due) : timer(loop, due) {}
    asio::steady_timer timer;
  };
  std::atomic<asio::io_context*> loop_{nullptr};
};

}  // namespace

std::shared_ptr<TimerClock> make_loop_clock() { return std::make_shared<LoopClock>(); }

}  // namespace zoral::runtime
