// The entry points of the Google sync: the full pass over two accounts of which one fails (its
// e-mail in the error, its own issue, the other's resolved), contacts synced after a failed
// calendar list, the pass after the user chose calendars, and the first pass after a sign-in.
#include "services/integrations/google_sync.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "services/integrations/sync_issues.hpp"
#include "support/google_sync_fixture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

namespace service = services::integrations;
using Json = nlohmann::json;

constexpr const char* kAda = "ada@example.com";
constexpr const char* kBob = "bob@example.com";

// The starting state is one account with one primary calendar and one contact on the fake Google.
// Tests add accounts or faults, run an entry point, and read the outcome from its result and from
// the database.
class GoogleSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the connection id, not the address: issues and calendars are stored under this id,
    // while error texts name the account by its e-mail.
    ada = google.add_account(*db, kAda, "Ada");
    google.apis.put_calendar(kAda, {.id = "ada-main", .summary = "Main", .primary = true});
    google.apis.put_contact(kAda, {{"resourceName", "people/1"}, {"names", {{{"displayName", "Grace"}}}}});
  }
  // Open means neither resolved nor dismissed, so a row closed either way disappears from this
  // list without being deleted.
  std::vector<database::Row> open_issues() {
    return db->query(
        "SELECT connection_id, issue_type, error_details FROM integration_sync_issues"
        " WHERE resolved_at IS NULL AND dismissed_at IS NULL");
  }

  MigratedDatabase db;
  GoogleSyncFixture google;
  std::string ada;
};

TEST_F(GoogleSync, WithoutAnAccountEveryEntryPointSaysSo) {
  // The row stays and is merely switched off; an inactive account has to count as no account.
  db->execute("UPDATE google_connections SET is_active = 0");
  for (const auto& result : {service::trigger_sync(*db, google.settings()), service::initial_sync(*db),
                             service::sync_selected_calendars(*db, google.settings())}) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "No Google connection");
  }
}

TEST_F(GoogleSync, AFailingAccountGetsItsOwnIssueAndTheOtherIsResolved) {
  // Ada starts with an open issue. Her part of the pass succeeds and must close it, although the
  // pass as a whole fails because of Bob.
  service::create_sync_issue(*db, {std::string(service::kGoogleIntegrationId), "quota_exceeded", ada});
  const auto bob = service::register_tauri_connection(*db, kBob, std::string("Bob"), std::nullopt);
  // An expired access token whose refresh Google refuses.
  google.storage.store_tokens(bob, integrations::google::make_token_entry(
                                       "stale", std::string("refresh-unknown"),
                                       std::chrono::system_clock::now() - std::chrono::hours(1), {"openid"}));

  // The failure of one account does not stop the other: the result is unsuccessful and still
  // counts Ada's calendar and contact.
  const auto result = service::trigger_sync(*db, google.settings());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.calendars_added, 1);
  EXPECT_EQ(result.contacts_added, 1);
  // Has to be an ASSERT, as the next lines dereference the optional.
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->starts_with("bob@example.com: Failed to refresh token")) << *result.error;
  EXPECT_EQ(result.error->find("ada@example.com"), std::string::npos);

  const auto issues = open_issues();
  // One open row shows both halves: Bob's issue was created, and the one opened for Ada above is
  // no longer open.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].text("connection_id"), bob);
  EXPECT_EQ(issues[0].text("issue_type"), "token_expired");
  EXPECT_TRUE(
      Json::parse(*issues[0].text("error_details"))["error"].get<std::string>().starts_with("Failed to refresh"));
}

TEST_F(GoogleSync, ContactsAreSyncedAfterAFailedCalendarList) {
  google.sign_in.google.fail("/calendar/v3/users/me/calendarList", 500,
                             google_api_error_body(500, "INTERNAL", "Backend Error", "backendError"));
  const auto result = service::trigger_sync(*db, google.settings());
  EXPECT_FALSE(result.success);
  // The text joins the account's address, the HTTP status, the reason and the message of the
  // reply: 500, backendError, Backend Error.
  EXPECT_EQ(result.error, "ada@example.com: Google replied 500 backendError: Backend Error");
  EXPECT_EQ(result.contacts_added, 1);
  // Without a calendar list no events are requested, while the contacts above were still fetched.
  EXPECT_TRUE(google.sign_in.google.requests_to(FakeGoogleCalendar::events_path("ada-main")).empty());
  const auto issues = open_issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].text("issue_type"), "sync_failed");

  google.sign_in.google.clear_faults();
  // The same pass without the fault succeeds and closes the issue that the failed one opened.
  EXPECT_TRUE(service::trigger_sync(*db, google.settings()).success);
  EXPECT_TRUE(open_issues().empty());
}

TEST_F(GoogleSync, APassThatFindsAnotherRunningWaitsForIt) {
  using namespace std::chrono_literals;
  // The stall keeps the first pass busy long enough for the second one to start during it.
  google.sign_in.google.stall("/calendar/v3/users/me/calendarList", 300ms);
  const auto started = std::chrono::steady_clock::now();
  // Each pass works on a connection of its own, so the waiting under test is between passes and
  // not between users of one connection.
  auto polled = std::async(std::launch::async, [&] {
    auto connection = db.connect();
    return service::trigger_sync(*connection, google.settings()).success;
  });
  // Gives the other thread time to enter its pass. The time check below does not depend on who
  // goes first: two stalls in a row take 600 ms in either order, whereas passes side by side would
  // end after about 350 ms (50 + 300).
  std::this_thread::sleep_for(50ms);
  auto manual = db.connect();
  EXPECT_TRUE(service::trigger_sync(*manual, google.settings()).success);
  // Waits for the other pass, and has to come before the time is checked so that both stalls are
  // included.
  EXPECT_TRUE(polled.get());
  // Two stalled calendar lists one after the other, not side by side.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  // The second pass met the calendar that the first had stored and did not add it again.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars"), 1);
}

TEST_F(GoogleSync, TheChosenCalendarsBringTheirEventsAndTheContacts) {
  // The first pass stores the calendars and no events. It has to run before
  // sync_selected_calendars, which then finds ada-main to work on.
  ASSERT_TRUE(service::initial_sync(*db, std::nullopt, google.settings()).success);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendar_events"), 0);
  // The start is computed when the test runs, because a fixed date would slip further into the
  // past with time.
  google.apis.put_event(kAda, "ada-main",
                        {{"id", "e1"}, {"start", {{"date", utils::today_date()}}}, {"end", {{"date", "2999-01-01"}}}});
  const auto result = service::sync_selected_calendars(*db, google.settings());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.events_added, 1);
  EXPECT_EQ(result.contacts_added, 1);
  EXPECT_TRUE(open_issues().empty());  // this entry point records no issues
}

// A calendar listed twice in one reply failed the whole list on the unique key.
TEST_F(GoogleSync, ACalendarListedTwiceIsTakenOnceAsFirstListed) {
  const Json first = {{"id", "ada-main"}, {"summary", "First"}, {"primary", true}};
  const Json repeat = {{"id", "ada-main"}, {"summary", "Repeat"}};
  const Json other = {{"id", "team"}, {"summary", "Team"}};
  // With status 200 this is no fault: the call is used to put a fixed reply body in place of the
  // fake's own calendar list.
  google.sign_in.google.fail("/calendar/v3/users/me/calendarList", 200,
                             Json{{"items", {first, repeat, other, repeat}}}.dump());
  ASSERT_TRUE(service::initial_sync(*db, std::nullopt, google.settings()).success);
  // Four entries carry two distinct ids, ada-main and team. The repeat stands both next to the
  // first entry and after another one, so comparing neighbours would not be enough.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars"), 2);
  // A repeat is dropped and does not overwrite: the name stays "First", not "Repeat".
  EXPECT_EQ(db->query_one("SELECT name FROM google_calendars WHERE id = 'ada-main'")->text("name"), "First");
}

TEST_F(GoogleSync, TheFirstPassAfterASignInListsThatAccountsCalendars) {
  const auto bob = google.add_account(*db, kBob, "Bob");
  google.apis.put_calendar(kBob, {.id = "bob-main", .summary = "Bob's", .primary = true});
  // Ada signs in again: she is not the newest account, yet her calendars are the ones listed.
  service::install_initial_sync(google.settings());
  // Runs the hook installed above for the given connection id. Bob was added last, so choosing the
  // newest account would list the wrong calendars.
  service::run_initial_sync(*db, ada);
  // Takes the hook out again, so that a later test in the same process does not run with settings
  // from this fixture.
  service::set_initial_sync(nullptr);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars WHERE connection_id = ?", {ada}), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars WHERE connection_id = ?", {bob}), 0);
}

}  // namespace
}  // namespace zoral::test
