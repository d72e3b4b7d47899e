// The onboarding state row on a real database: creation on first read, events, explainer
// checks, partial updates and what happens before the row exists.
#include "models/shell/onboarding.hpp"

#include <gtest/gtest.h>

#include "services/shell/onboarding.hpp"
#include "support/migrated_db.hpp"

namespace zoral::services::shell::onboarding {
namespace {

// Exercises the onboarding functions against a freshly migrated database, since GoogleTest builds
// a new fixture for each test. The row does not exist at first: state() goes through get_state,
// which creates it, so tests that expect an event to stick call state() before event(). event()
// passes an empty metadata object unless the test gives one, and returns the reply, whose size
// shows whether a field changed. conn refers into db and must stay declared after it. The last
// test needs no database, because it checks only the parsing of request bodies.
class OnboardingTest : public ::testing::Test {
 protected:
  test::MigratedDatabase db;
  database::Connection& conn = (*db);

  nlohmann::ordered_json event(const std::string& type, const nlohmann::json& metadata = nlohmann::json::object()) {
    return record_event(conn, type, metadata);
  }
  nlohmann::ordered_json state() { return get_state(conn); }
};

TEST_F(OnboardingTest, FirstReadCreatesTheRowWithZeroCountsAndNullTimes) {
  auto first = state();
  // The 32 keys are id and 31 state fields, so adding or removing a field means changing this
  // number too.
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.begin().key(), "id");
  EXPECT_EQ(first["id"], 1);
  // The field's name decides its expected start value: 0 for names ending in _count, null for the
  // rest. A new field with another default would fail here.
  for (const auto& [key, value] : first.items()) {
    if (key == "id") continue;
    if (key.ends_with("_count"))
      EXPECT_EQ(value, 0) << key;
    else
      EXPECT_TRUE(value.is_null()) << key;
  }
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) AS n FROM onboarding_state")->operator[]("n").as_int(), 1);
}

TEST_F(OnboardingTest, EventsBeforeTheRowExistsChangeNothing) {
  // Without a row the event still answers ok, but the reply has just these two keys and no changed
  // field.
  EXPECT_EQ(event("session_start"), (nlohmann::ordered_json{{"status", "ok"}, {"event", "session_start"}}));
  EXPECT_EQ(increment_items_count(conn), 0);
  stop_calendar_prompt(conn);
  // None of the three calls above may create the row as a side effect; creation is left to
  // get_state, which this test never calls.
  EXPECT_FALSE(conn.query_one("SELECT * FROM onboarding_state").has_value());
  EXPECT_EQ(should_show_explainer(conn, "reads").reason, "no_state");
}

TEST_F(OnboardingTest, OnceOnlyTimesKeepTheFirstAndEveryTimeTimesTheLast) {
  state();
  for (const char* once : {"first_launch_started", "search_prompt_shown", "first_search"}) {
    auto first = event(once);
    // The three keys are status, event and the time that was just set. ASSERT stops the test here,
    // as the second reply means nothing if the first set no time.
    ASSERT_EQ(first.size(), 3u) << once;
    auto second = event(once);
    EXPECT_EQ(second.size(), 2u) << once << ": nothing changed the second time";
  }
  auto completed = event("first_launch_completed")["first_launch_completed_at"];
  auto again = event("first_launch_completed")["first_launch_completed_at"];
  // This time is overwritten on each event, so two events in quick succession must give different
  // texts. A clock rounded to whole seconds would usually fail here.
  EXPECT_NE(completed, again);
  EXPECT_EQ(state()["first_launch_completed_at"], again);
  EXPECT_EQ(again.get<std::string>().find('+'), std::string::npos) << "UTC without an offset";
}

TEST_F(OnboardingTest, CountersPromptsAndCapture) {
  state();
  for (int i = 0; i < 2; ++i) event("session_start");
  event("calendar_prompt_shown");
  // One prompt was shown, so the count is 1 before this call; the 3 checked below shows that
  // stopping takes it straight to the value that three shown prompts reach.
  stop_calendar_prompt(conn);
  for (int i = 0; i < 3; ++i) event("recording_prompt_shown");
  event("first_capture");
  EXPECT_EQ(increment_items_count(conn), 1);
  auto now = state();
  EXPECT_EQ(now["sessions_count"], 2);
  EXPECT_FALSE(now["last_session_at"].is_null());
  EXPECT_EQ(now["calendar_prompt_count"], 3);
  EXPECT_EQ(now["recording_prompt_count"], 3);
  // The event carried no method, so "typed" is the default.
  EXPECT_EQ(now["first_capture_method"], "typed");
  // Unlike the times that are kept once set, a later first_capture replaces the method already
  // stored.
  EXPECT_EQ(event("first_capture", {{"method", "voice"}})["first_capture_method"], "voice");
}

TEST_F(OnboardingTest, ExplainersAreSeenOnceAndUnknownNamesNeverReachTheTable) {
  state();
  EXPECT_EQ(should_show_explainer(conn, "reads").reason, "not_seen");
  EXPECT_EQ(event("explainer_seen", {{"explainer", "reads"}}).size(), 3u);
  auto check = should_show_explainer(conn, "reads");
  EXPECT_FALSE(check.should_show);
  EXPECT_EQ(check.reason, "already_seen");
  // The middle name would alter the statement if it were pasted in as part of a column name. Each
  // of these names must be refused by the check and leave the event reply at its two basic keys.
  for (const char* hostile : {"foo", "reads_seen_at = 'x' --", ""}) {
    EXPECT_EQ(should_show_explainer(conn, hostile).reason, "invalid_explainer");
    EXPECT_EQ(event("explainer_seen", {{"explainer", hostile}}).size(), 2u);
  }
  // A name that is not a string is ignored in the same way and does not throw.
  EXPECT_EQ(event("explainer_seen", {{"explainer", 7}}).size(), 2u);
  EXPECT_TRUE(should_show_explainer(conn, "finds").should_show);
}

TEST_F(OnboardingTest, PartialUpdateWritesOnlyTheGivenFields) {
  state();
  // An explicit null counts as a given field, unlike a key that is left out, so parse has to
  // accept it and pass it on.
  auto named = update_state(
      conn, models::shell::OnboardingStateUpdate::parse({{"user_name", "Ada"}, {"first_search_at", nullptr}}).fields);
  EXPECT_EQ(named["user_name"], "Ada");
  EXPECT_TRUE(named["first_search_at"].is_null());
  // An empty update returns the whole state unchanged, which also rules out a time being stamped
  // by a call that changes nothing.
  EXPECT_EQ(update_state(conn, models::shell::OnboardingStateUpdate::parse(nlohmann::json::object()).fields), named);
}

TEST(OnboardingRecords, RejectUnknownEventsAndCaptureMethods) {
  // In order: an unknown event, a type that is not text, a missing type, an unknown capture
  // method, and metadata that is not an object.
  const nlohmann::json bad[] = {
      {{"event_type", "party"}},
      {{"event_type", 3}},
      nlohmann::json::object(),
      {{"event_type", "first_capture"}, {"metadata", {{"method", "telepathy"}}}},
      {{"event_type", "session_start"}, {"metadata", "x"}},
  };
  for (const auto& body : bad) EXPECT_THROW(models::shell::OnboardingEvent::parse(body), http::ValidationError) << body;
  EXPECT_THROW(models::shell::OnboardingStateUpdate::parse({{"first_capture_method", "other"}}), http::ValidationError);
  EXPECT_THROW(models::shell::OnboardingStateUpdate::parse({{"user_name", 5}}), http::ValidationError);
}

}  // namespace
}  // namespace zoral::services::shell::onboarding
