// The inbox poller's check with an injected clock (the threshold, the device answer cached for an
// hour and dropped after an unlink, nothing asked before registration) and the start-up sync.
#include "services/inbox/inbox_polling.hpp"

#include <gtest/gtest.h>

#include "unit/services/inbox/inbox_fixture.hpp"

namespace zoral::services::inbox {
namespace {

using test::inbox_item;
using Json = test::InboxJson;

// Calls the poller's check by hand and counts the requests that reach the fake cloud. A check
// first needs a linked device, from the cache or the cloud, then compares the number of waiting
// items with the threshold, and after that fetches them. The request counts add up over a whole
// test, so later expectations include the earlier checks.
class InboxPolling : public ::testing::Test, protected test::InboxFixture {
 protected:
  void SetUp() override {
    // An unregistered installation asks the cloud nothing, so without this every test would count
    // zero requests. A failure here skips the test body.
    ASSERT_TRUE(cloud.client.register_instance());
    link_device();
  }
  void link_device() {
    cloud.fake.update_state([](test::FakeCloudState& state) { state.devices = {{{"device_id", "d1"}}}; });
  }
  void seed_finds(int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i) items.push_back(inbox_item("i" + std::to_string(i), "find", {{"title", "Find"}}));
    seed_inbox(items);
  }
  std::size_t requests(const char* path) { return cloud.fake.requests_to(path).size(); }

  std::chrono::system_clock::time_point now{};
  // The clock reads the now member at each call, so moving it takes effect at once. The base
  // fixture is built first, so its options are ready to be copied here.
  SyncPollingService poller{[this] { return db.connect(); }, {.clock = [this] { return now; }, .sync = options}};
};

TEST_F(InboxPolling, SyncsOnlyFromThreeWaitingItems) {
  seed_finds(2);
  poller.check();
  EXPECT_EQ(requests("/api/sync/pending"), 0u);
  seed_finds(3);
  poller.check();
  EXPECT_EQ(requests("/api/sync/pending"), 1u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM finds"), 3);
}

TEST_F(InboxPolling, TheDeviceAnswerLivesAnHourOrUntilAnUnlink) {
  cloud.fake.update_state([](test::FakeCloudState& state) { state.devices = Json::array(); });
  seed_finds(3);
  poller.check();
  poller.check();
  // Two checks and one request: an answer without devices is cached too, and it ends the check
  // before the count is asked.
  EXPECT_EQ(requests("/api/devices"), 1u);
  EXPECT_EQ(requests("/api/sync/pending/count"), 0u);

  // An error answer is an empty list, cached like any other.
  now += std::chrono::seconds(3601);
  cloud.fake.fail("/api/devices", 500, R"({"detail": "down"})");
  poller.check();
  cloud.fake.clear_faults();
  link_device();
  // One second short of the hour. The cloud has recovered and a device is linked, but the cached
  // empty list still holds.
  now += std::chrono::seconds(3599);
  poller.check();
  EXPECT_EQ(requests("/api/devices"), 2u);
  EXPECT_EQ(requests("/api/sync/pending"), 0u);

  // The clock stands still here, so the third request can come from nothing but the dropped cache.
  poller.invalidate_device_cache();
  poller.check();
  EXPECT_EQ(requests("/api/devices"), 3u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM finds"), 3);
}

TEST_F(InboxPolling, StartupSyncRunsOnceWhenDevicesAreLinkedAndItemsWait) {
  // One item is enough at start-up; the threshold of three belongs to the poller's check.
  seed_finds(1);
  sync_on_startup([this] { return db.connect(); }, options);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM finds"), 1);

  cloud.fake.update_state([](test::FakeCloudState& state) { state.devices = Json::array(); });
  seed_finds(1);
  sync_on_startup([this] { return db.connect(); }, options);
  // Still the one request of the first call: without a device the second leaves the new item
  // waiting.
  EXPECT_EQ(requests("/api/sync/pending"), 1u);
}

TEST(InboxPollingUnregistered, NothingIsAskedBeforeTheInstallationIsRegistered) {
  // A bare fixture, because the SetUp of InboxPolling would register the installation.
  test::InboxFixture fixture;
  SyncPollingService poller([&] { return fixture.db.connect(); }, {});
  poller.check();
  sync_on_startup([&] { return fixture.db.connect(); });
  EXPECT_TRUE(fixture.cloud.fake.requests().empty());
}

}  // namespace
}  // namespace zoral::services::inbox
