// An accepted event suggestion against the fake Google: the event made in the meeting's own
// calendar with a Meet conference and the suggested guests, pointing back at the meeting's event.
#include <gtest/gtest.h>

#include "services/meetings/meetings.hpp"
#include "services/meetings/suggestions.hpp"
#include "support/google_sync_fixture.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"

namespace zoral::services::meetings {
namespace {

// Serves as the account's address and as the key under which the fake service files that account's
// calendars, so the two must stay equal.
constexpr const char* kAda = "ada@example.com";

// Prepares one connected account with a primary calendar "team". The fake service holds the
// calendar, the sync copies it into the database, and the event made later is checked on both
// sides.
class SuggestedEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ada = google.add_account(*db, kAda, "Ada");
    google.apis.put_calendar(kAda, {.id = "team", .summary = "Team", .primary = true});
    // The calendar has to be in the fake before the sync, which is what brings it into the
    // database. A failed ASSERT in SetUp keeps the test body from running.
    ASSERT_TRUE(integrations::sync_calendars(*db, ada, kAda, google.settings()).success);
    // The calendar service reads the process-wide store.
    storage->store_tokens(ada, *google.storage.get_tokens(ada));
    zoral::integrations::google::set_token_storage(storage);
  }
  // The token store is process-wide, so it is withdrawn before a later test can use this one's
  // credentials.
  void TearDown() override { zoral::integrations::google::set_token_storage(nullptr); }

  // Declared first, so the zone is set before the other members are built and restored after they
  // are gone.
  test::ScopedTimezone zone{"Europe/Berlin"};
  test::MigratedDatabase db;
  test::GoogleSyncFixture google;
  std::shared_ptr<zoral::integrations::google::InMemoryTokenStorage> storage =
      std::make_shared<zoral::integrations::google::InMemoryTokenStorage>();
};

TEST_F(SuggestedEvents, TheFollowUpGoesToTheMeetingsCalendarAndPointsBack) {
  // The meeting's own event lies in "team". That link decides which calendar the follow-up goes
  // to.
  db->execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title) VALUES"
              " ('ev-own', 'g-own', 'team', 'Weekly')");
  models::meetings::MeetingCreate create;
  create.id = "m1";
  create.calendar_event_id = "ev-own";
  create.title = "Weekly";
  create.started_at = "2026-03-02T10:00:00";
  create_meeting(*db, create);
  const auto id = store_suggestions(*db, "m1",
                                    {{"calendar_event",
                                      {{"title", "Budget follow-up"},
                                       {"proposed_date", "2026-03-09"},
                                       {"attendees", {"bob@example.com", ""}}},
                                      80}})
                      .front();
  models::meetings::SuggestionResponse accept;
  accept.action = "accept";
  const auto outcome = respond_to_suggestion(*db, "m1", id, accept);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "accepted");
  EXPECT_EQ(outcome->created_task_id, std::nullopt);
  // Leaving out the seeded event leaves the newly made one.
  const auto created = db->query_one("SELECT title, start_time, source_event_id FROM google_calendar_events"
                                     " WHERE id != 'ev-own'");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["title"].as_text(), "Budget follow-up");
  EXPECT_EQ((*created)["source_event_id"].as_text(), "ev-own");
  // The suggestion gives a date and no time, so the start falls on 09:00 local time. The prefix
  // test leaves open what follows the seconds.
  EXPECT_EQ((*created)["start_time"].as_text().rfind("2026-03-09T09:00:00", 0), 0u);
  const auto inserts = google.sign_in.google.requests_to(test::FakeGoogleCalendar::events_path("team"));
  ASSERT_FALSE(inserts.empty());
  const auto body = nlohmann::json::parse(inserts.back().body);
  // Of the two suggested entries only the one with an address reaches the request.
  EXPECT_EQ(body["attendees"], nlohmann::json::parse(R"([{"email": "bob@example.com"}])"));
  EXPECT_EQ(body["conferenceData"]["createRequest"]["conferenceSolutionKey"]["type"], "hangoutsMeet");
}

}  // namespace
}  // namespace zoral::services::meetings
