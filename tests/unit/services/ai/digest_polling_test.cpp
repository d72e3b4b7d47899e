// The digest poll against the fake cloud: delivery times as instants on arrival and release,
// read digests staying read, the single-action fallback, malformed objects skipped while the
// others are stored and confirmed, sanitised content, and a failed fetch changing nothing.
#include "services/ai/digest_polling.hpp"

#include <gtest/gtest.h>

#include "runtime/event_loop.hpp"
#include "services/ai/actions.hpp"
#include "support/cloud_client.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"

namespace zoral::services::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// 2026-03-10T12:00:00Z; the tests run in UTC+05:30 so that local and UTC texts differ.
const utils::Instant kPollNow{std::chrono::seconds(1773144000)};

TEST(DigestDelivery, ArrivalAndReleaseCompareInstants) {
  // In this POSIX zone form the sign is reversed: "-5:30" means five and a half hours ahead of
  // UTC. The zone must be set before the first case runs, because texts without an offset are read
  // in it.
  test::ScopedTimezone zone("IST-5:30");
  struct Case {
    const char* deliver_at;
    bool scheduled;
    const char* released_at;  // delivered_at once released at kPollNow ("" while still scheduled)
    // Checked on arrival only. A text that can't be read as a time counts as due at once, so a bad
    // time delivers the digest instead of holding it back.
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"2026-03-10T13:00:00Z", true, "", false},                        // future, Z
      {"2026-03-10T11:00:00Z", false, "2026-03-10 16:30:00", false},    // past, Z
      {"2026-03-10T17:00:00+05:30", false, "2026-03-10 17:00:00", false},  // 11:30Z: past
      {"2026-03-10T18:00:00+05:30", true, "", false},                   // 12:30Z: future
      {"2026-03-10T17:10:00", false, "2026-03-10 17:10:00", false},     // no offset: local, 11:40Z: past
      {"2026-03-10T17:40:00", true, "", false},                         // no offset: local, 12:10Z: future
      {"2026-03-10T12:00:00+00:00", false, "2026-03-10 17:30:00", false},  // exactly now
      {"next tuesday", false, "2026-03-10 17:30:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deliver_at);
    // Both functions get the same text and the same now, and must agree on what is still
    // scheduled. Comparing texts would not do: "2026-03-10T17:00:00+05:30" sorts after 12:00 but
    // is 11:30Z, half an hour before now.
    const auto arrival = delivery_on_arrival(c.deliver_at, kPollNow);
    EXPECT_EQ(arrival.scheduled, c.scheduled);
    EXPECT_EQ(arrival.unreadable, c.unreadable);
    // A digest already due on arrival is stamped with the poll's own time, 12:00Z or 17:30 local,
    // however long ago it fell due.
    EXPECT_EQ(arrival.delivered_at, c.scheduled ? std::nullopt : std::optional<std::string>("2026-03-10 17:30:00"));
    // Release stamps the due time instead of the poll's: 11:00Z gives 16:30 local. Only the
    // unreadable text, which has no due time, falls back on now, 17:30.
    const auto release = delivery_on_release(c.deliver_at, kPollNow);
    EXPECT_EQ(release.scheduled, c.scheduled);
    EXPECT_EQ(release.delivered_at.value_or(""), c.released_at);
  }
  EXPECT_FALSE(delivery_on_arrival("", kPollNow).scheduled);
}

class DigestPollTest : public ::testing::Test {
 protected:
  // Builds an object with the keys the poll needs. `extra` can replace a value, even with null, or
  // add a key, but can't remove one; a test that needs a key missing erases it afterwards.
  static ordered_json digest(const std::string& id, ordered_json extra = ordered_json::object()) {
    ordered_json object = {{"id", id},
                           {"headline", "Headline " + id},
                           {"content", "<p>Body " + id + "</p>"},
                           {"sequence_number", 1},
                           {"generated_at", "2026-03-10T11:00:00Z"},
                           {"key_topics", {"rust", "async"}}};
    object.update(extra);
    return object;
  }
  // Replaces the whole list of pending digests. Confirmed digests leave that list, so a test that
  // wants one offered again must call this again.
  void offer(std::vector<ordered_json> digests) {
    cloud.fake.update_state([&](test::FakeCloudState& state) { state.pending_digests = digests; });
  }
  // Runs one pass at the given instant, so time moves only through the argument. `warned` is kept
  // from one pass to the next, which lets a later pass stay quiet about an object already
  // reported.
  void poll(utils::Instant at = kPollNow) {
    poll_digests([this] { return db.connect(); }, cloud.client, at, warned);
  }
  // Dereferences the result unchecked, so the id must be stored; tests for absent rows count
  // instead.
  database::Row row(const std::string& id) { return *db->query_one("SELECT * FROM digests WHERE id = ?", {id}); }
  // Gathers the ids of every confirm request so far, in order and across polls. An id confirmed
  // twice would appear twice, so comparing with an exact list also rules out repeated confirms.
  std::vector<std::string> confirmed() {
    std::vector<std::string> ids;
    for (const auto& request : cloud.fake.requests_to("/api/digests/confirm")) {
      const auto body = request.json();
      for (const auto& id : body["digest_ids"]) ids.push_back(id);
    }
    return ids;
  }

  // Declared first, so the zone is in force before the database and the cloud are built and is
  // restored after they are gone.
  test::ScopedTimezone zone{"IST-5:30"};
  test::MigratedDatabase db;
  test::CloudClientFixture cloud;
  std::set<std::string> warned;
};

TEST_F(DigestPollTest, ScheduledDigestsWaitForTheirInstantAndAreReleasedInLocalTime) {
  // At 12:00Z d1 is half an hour early, while d2 has no delivery time and is due at once.
  offer({digest("d1", {{"deliver_at", "2026-03-10T12:30:00Z"}}), digest("d2")});
  poll();
  EXPECT_EQ(row("d1").text("status"), "scheduled");
  EXPECT_FALSE(row("d1").text("delivered_at"));
  EXPECT_EQ(row("d2").text("status"), "delivered");
  EXPECT_EQ(row("d2").text("delivered_at"), "2026-03-10 17:30:00");
  // Confirming tells the cloud that a digest is stored, not that it is shown, so the scheduled one
  // is confirmed too.
  EXPECT_EQ(confirmed(), (std::vector<std::string>{"d1", "d2"}));
  // "async" occurs only in the key topics, so this shows that they are indexed, and for the
  // scheduled digest as well.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM digests_fts WHERE digests_fts MATCH 'async'"), 2);

  poll(kPollNow + 1h);  // the cloud offers nothing more: release happens all the same
  EXPECT_EQ(row("d1").text("status"), "delivered");
  // The due time, 12:30Z, in local form. The poll's own time would have given 18:30.
  EXPECT_EQ(row("d1").text("delivered_at"), "2026-03-10 18:00:00");
}

TEST_F(DigestPollTest, AFailedFetchReleasesNothing) {
  offer({digest("d1", {{"deliver_at", "2026-03-10T12:30:00Z"}})});
  poll();
  cloud.fake.fail("/api/digests/pending", 500, R"({"detail": "down"})");
  // Half an hour past d1's due time, so only the failed fetch can be what keeps it scheduled.
  poll(kPollNow + 1h);
  EXPECT_EQ(row("d1").text("status"), "scheduled");
}

TEST_F(DigestPollTest, AReadDigestOfferedAgainStaysReadWithNewText) {
  offer({digest("d1")});
  poll();
  db->execute("UPDATE digests SET status = 'read', read_at = '2026-03-10 12:05:00', promoted_to_note_id = 'n1'");
  // Offers the same id with a new headline and also a new number and generation time, to tell the
  // fields a second offer overwrites from those it leaves alone.
  offer({digest("d1", {{"headline", "New headline"}, {"sequence_number", 9}, {"generated_at", "2027-01-01"}})});
  poll(kPollNow + 1h);
  const auto stored = row("d1");
  EXPECT_EQ(stored.text("status"), "read");
  EXPECT_EQ(stored.text("headline"), "New headline");
  // Unlike the headline, the number and the generation time keep the values of the first offer, 1
  // and not 9.
  EXPECT_EQ(stored["sequence_number"].as_int(), 1);
  EXPECT_EQ(stored.text("generated_at"), "2026-03-10T11:00:00Z");
  EXPECT_EQ(stored.text("promoted_to_note_id"), "n1");
}

TEST_F(DigestPollTest, ADigestWithoutActionTakesTheOnlyCachedOneAndWarnsWhenThereAreSeveral) {
  cache_action(*db, {{"id", "only"}});
  // d2 names its action under `topic_id`. That value is taken as the action id and comes before
  // the fallback to the only cached action.
  offer({digest("d1"), digest("d2", {{"topic_id", "older"}})});
  poll();
  EXPECT_EQ(row("d1").text("action_id"), "only");
  EXPECT_EQ(row("d2").text("action_id"), "older");

  cache_action(*db, {{"id", "second"}});
  test::LogCapture log("zoral.services.ai.digest_polling");
  offer({digest("d3")});
  poll();
  // With two actions cached no choice is made: the digest is still stored, but without an action.
  EXPECT_FALSE(row("d3").text("action_id"));
  EXPECT_TRUE(log.contains("Digest d3 has no action_id and multiple actions exist"));
}

TEST_F(DigestPollTest, AnObjectLackingAKeyIsSkippedOnceWarnedAndTheOthersAreStoredAndConfirmed) {
  ordered_json bad = digest("bad");
  bad.erase("generated_at");
  // The bad objects stand between and after the good ones, so stopping at the first failure would
  // lose d2.
  offer({digest("d1"), bad, digest("d2"), ordered_json("not an object")});
  test::LogCapture log("zoral.services.ai.digest_polling");
  poll();
  // The bad objects were never confirmed, so this pass meets them again; `warned` must keep it
  // from logging them twice.
  poll(kPollNow + 1min);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM digests"), 2);
  EXPECT_EQ(confirmed(), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(cloud.fake.state().pending_digests.size(), 2u);  // the bad ones stay offered
  const std::string text = log.text();
  const std::string line = "Skipped pending digest 'bad': it has no generated_at";
  EXPECT_NE(text.find(line), std::string::npos);
  // The first and the last match are at the same place, so the line was logged exactly once over
  // both passes.
  EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST_F(DigestPollTest, ContentIsSanitisedBeforeItIsStored) {
  offer({digest("d1", {{"content", R"html(<p onclick="steal()">Hi<script>alert(1)</script></p><a href="javascript:x">l</a>)html"}}),
         digest("d2", {{"content", nullptr}})});
  poll();
  const std::string content = *row("d1").text("content");
  // Looks for the bare word, so it covers the element as well as the "javascript:" link.
  EXPECT_EQ(content.find("script"), std::string::npos) << content;
  EXPECT_EQ(content.find("onclick"), std::string::npos) << content;
  EXPECT_EQ(content.find("javascript"), std::string::npos) << content;
  EXPECT_NE(content.find("Hi"), std::string::npos);
  // A null content stays null in the row and does not make the digest count as malformed.
  EXPECT_FALSE(row("d2").text("content"));
}

TEST_F(DigestPollTest, TheServicePollsAfterItsFirstWait) {
  // The service is handed no client, so the fake has to be the installed one before the service
  // starts.
  test::InstalledCloudClient installed;
  installed.fake.update_state([](test::FakeCloudState& state) { state.pending_digests = {digest("d1")}; });
  runtime::EventLoop loop;
  loop.start();
  // A first wait of 10 ms and then an hour between passes, so exactly one pass fits into the test.
  // The clock is fixed at kPollNow.
  auto service = std::make_shared<DigestPollingService>(
      [this] { return db.connect(); },
      DigestPollingService::Options{{10ms, 1h}, [] { return std::chrono::system_clock::time_point(kPollNow); }});
  loop.run_sync([&] { service->start(loop.context()); });
  ASSERT_TRUE(installed.fake.wait_for_requests("/api/digests/confirm", 1));
  // Seeing the confirm request does not mean that the pass has ended, so the service and then its
  // loop are stopped before the counts are read.
  service->stop();
  loop.stop();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM digests"), 1);
  EXPECT_EQ(service->passes_run(), 1);
}

}  // namespace
}  // namespace zoral::services::ai
