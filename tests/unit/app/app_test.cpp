// Start-up and shut-down run the registry in its two fixed orders; DEV_MODE parsing.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "config/config.hpp"
#include "runtime/event_loop.hpp"

namespace zoral::app {
namespace {

// Runs a Lifespan over recording services that write their starts and stops to one shared Journal,
// then compares the whole sequence. The event loop must be started before start_up and stopped
// only after shut_down, since both run on it. The remaining tests cover a refused stop order, a
// start that fails on its migrations, the stop signal, DEV_MODE parsing and the health route.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

class RecordingService : public runtime::BackgroundService {
 public:
  RecordingService(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  void start(asio::io_context&) override { journal_.add("start " + name_); }
  void stop() noexcept override { journal_.add("stop " + name_); }

 private:
  std::string name_;
  // Not owned: the journal must outlive the service, so tests declare it before the Lifespan.
  Journal& journal_;
};

// The factory copies the name but refers to the journal, and it ignores the connection factory
// because the recording service uses no database.
ServiceSlot slot(const std::string& name, Journal& journal) {
  return {name,
          [name, &journal](const database::ConnectionFactory&) {
            return std::make_shared<RecordingService>(name, journal);
          },
          name + " started"};
}

TEST(Lifespan, StartsInSlotOrderAndStopsInStopOrder) {
  Journal journal;
  runtime::StopSignal* seen_signal = nullptr;
  std::promise<void> thread_ran;
  // The stop order is neither the start order nor its reverse, so a Lifespan that followed either
  // one would fail.
  app::Lifespan lifespan(
      {slot("runner", journal), slot("retry", journal), slot("poller", journal), slot("late", journal)},
      {{"sweep",
        [&](const runtime::StopSignal& stop) {
          // Only the address is kept. It is read after this function has returned, so the signal
          // must not live on the thread's stack.
          seen_signal = const_cast<runtime::StopSignal*>(&stop);
          thread_ran.set_value();
        }}},
      {"late", "runner", "retry", "poller"});
  runtime::EventLoop loop;
  loop.start();
  loop.run_sync([&] { lifespan.start_up(loop.context()); });
  // Waiting on the promise orders the thread's write of seen_signal before the reads below, so a
  // plain pointer is enough.
  thread_ran.get_future().wait();
  ASSERT_NE(seen_signal, nullptr);
  EXPECT_FALSE(seen_signal->is_set());
  loop.run_sync([&] { lifespan.shut_down(); });
  EXPECT_TRUE(seen_signal->is_set());
  loop.stop();

  const std::vector<std::string> expected = {"start runner", "start retry", "start poller", "start late",
                                             "stop late",    "stop runner", "stop retry",   "stop poller"};
  // Read without the mutex, which is fine only because the loop has stopped and no service writes
  // any more.
  EXPECT_EQ(journal.events, expected);
  EXPECT_TRUE(std::filesystem::exists(config::db_path()));
}

TEST(Lifespan, AStopOrderThatDoesNotNameEverySlotOnceIsRefused) {
  Journal journal;
  // The orders leave out a slot, repeat one, and name an unknown one. The last has the right
  // length of two, so comparing counts would not catch it.
  const std::vector<std::vector<std::string>> orders = {{"runner"}, {"runner", "retry", "retry"}, {"runner", "other"}};
  for (const auto& order : orders)
    EXPECT_THROW(app::Lifespan({slot("runner", journal), slot("retry", journal)}, {}, order), std::invalid_argument);
  EXPECT_NO_THROW(app::Lifespan(app::service_slots(), {}, app::service_stop_order())) << "the back end's own";
}

TEST(Lifespan, AMigrationsFolderThatCannotBeReadFailsTheStartNamingIt) {
  Journal journal;
  app::Lifespan lifespan({slot("runner", journal)}, {}, {"runner"});
  const auto missing = std::filesystem::temp_directory_path() / "zoral-no-such-migrations";
  setenv("ZORAL_MIGRATIONS_PATH", missing.c_str(), /*overwrite=*/1);
  runtime::EventLoop loop;
  loop.start();
  try {
    loop.run_sync([&] { lifespan.start_up(loop.context()); });
    ADD_FAILURE() << "start-up went on without its migrations";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos) << error.what();
  }
  loop.stop();
  // The variable belongs to the whole process and would break later starts if it stayed set.
  unsetenv("ZORAL_MIGRATIONS_PATH");
  // The migrations are read before any service starts, so a failure leaves nothing to stop.
  EXPECT_TRUE(journal.events.empty());
}

TEST(Lifespan, StopSignalEndsAWaitAtOnce) {
  runtime::StopSignal stop;
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(1)));
  std::thread setter([&] { stop.set(); });
  // True means that the signal was set, false that the time ran out. The setter may win the race
  // and set it before the wait begins, which must count as well.
  EXPECT_TRUE(stop.wait_for(std::chrono::seconds(30)));
  setter.join();
}

TEST(App, DevModeIsTrueInAnyLetterCaseOnly) {
  // The whole value is compared, so "true " with a trailing space is off, as is a null pointer for
  // an unset variable.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"true", true}, {"TRUE", true}, {"TrUe", true},   {"1", false},
               {"yes", false}, {"", false},    {nullptr, false}, {"true ", false}};
  for (const auto& c : cases) EXPECT_EQ(app::dev_mode_enabled(c.value), c.on) << (c.value ? c.value : "unset");
}

TEST(App, HealthComesFirstAndAnswersTheAppVersion) {
  auto router = app::build_router(false);
  http::Request request;
  request.method = "GET";
  request.path = "/api/health";
  auto reply = router->dispatch(request);
  EXPECT_EQ(reply.status, 200);
  // Both sides are parsed, so key order and spacing do not matter.
  EXPECT_EQ(http::Json::parse(reply.body), http::Json::parse(R"({"status":"ok","version":"0.1.0"})"));
}

}  // namespace
}  // namespace zoral::app
