// Google connections: both sign-in flows create or revive one row per e-mail (also when two
// sign-ins race), disconnecting keeps the past and drops the future, and the status, summaries
// and registry answer over several accounts.
#include "services/integrations/connections.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "integrations/google/oauth.hpp"
#include "services/integrations/registry.hpp"
#include "services/integrations/sync_issues.hpp"
#include "support/fake_google_sign_in.hpp"
#include "support/migrated_db.hpp"
#include "utils/timezone.hpp"

namespace zoral::test {
namespace {

namespace service = services::integrations;
namespace google = integrations::google;
using std::chrono::hours;
using std::chrono::system_clock;

// A start time `from_now` away written in the zone five hours east of UTC: as text it reads four
// hours later than the same instant in UTC, so only a comparison of instants gets it right.
std::string start_in_plus_five(system_clock::duration from_now) {
  auto value = utils::utc_datetime(system_clock::now() + from_now);
  // The clock time and the offset have to move together, or the instant would change. An hour
  // before 12:00 UTC is 11:00 UTC, written here as 16:00 at +05:00, which as text sorts after
  // 12:00.
  value.local += hours(5);
  value.utc_offset = hours(5);
  return utils::format_iso(value);
}

// Holds a fresh database, a fake Google sign-in and a token store in memory. The tests reach the
// service through both flows, the web consent and the direct registration, and then look at the
// rows and tokens left behind.
class GoogleConnections : public ::testing::Test {
 protected:
  // A sync token is stored from the start, so that a disconnect can be seen to clear it.
  void add_calendar(const std::string& id, const std::string& connection_id) {
    db->execute("INSERT INTO google_calendars (id, connection_id, name, sync_token) VALUES (?, ?, ?, 'sync-token')",
                {id, connection_id, id});
  }
  // The connection is looked up from the calendar, so an event cannot disagree with its calendar
  // about the account. The calendar has to be added first, and its id is bound twice: for the
  // column and for the look-up.
  void add_event(const std::string& id, const std::string& calendar_id, const std::string& start, bool all_day) {
    db->execute(
        "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, title, start_time, "
        "is_all_day) VALUES (?, ?, ?, (SELECT connection_id FROM google_calendars WHERE id = ?), ?, ?, ?)",
        {id, id, calendar_id, calendar_id, id, start, all_day});
  }
  // Sorted by id, so expected lists are written in alphabetical order and not in order of
  // insertion.
  std::vector<std::string> event_ids() {
    std::vector<std::string> ids;
    for (const auto& row : db->query("SELECT id FROM google_calendar_events ORDER BY id")) ids.push_back(*row.text("id"));
    return ids;
  }
  // Runs the whole web flow with a new consent each time: the code and state it yields are
  // exchanged for a connection, whose id is returned.
  std::string web_sign_in() {
    const auto consent = sign_in.consent();
    return service::create_google_connection(*db, consent.code, consent.state, &storage)->id();
  }

  MigratedDatabase db;
  FakeGoogleSignIn sign_in;
  // The web flow files its tokens under the connection id, while the disconnect test files them
  // under the e-mail address. Disconnecting has to clear them in either case.
  google::InMemoryTokenStorage storage;
};

TEST_F(GoogleConnections, SigningInAgainRevivesTheRowAndMovesTheNewEntryToIt) {
  const auto id = web_sign_in();
  ASSERT_TRUE(service::disconnect_google_by_id(*db, id, &storage));
  // The row still exists but no longer counts as a connection, and its tokens are gone.
  EXPECT_FALSE(service::get_google_connection(*db));
  EXPECT_FALSE(storage.has_tokens(id));

  // The same id comes back because the account is recognised by its e-mail and its old row is
  // reused. Calendars and events that refer to this id keep their owner.
  EXPECT_EQ(web_sign_in(), id);
  EXPECT_TRUE(storage.has_tokens(id));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_connections"), 1);
  const auto row = service::get_google_connection_by_id(*db, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->display_name, "Ada Lovelace");
  // The scopes are stored as the text of a JSON array, hence the opening bracket.
  EXPECT_EQ(row->scopes->front(), '[');
  EXPECT_TRUE(row->token_expiry);
}

TEST_F(GoogleConnections, ARegistrationRevivesTheRowAndClearsWhatItDoesNotSend) {
  const auto id = service::register_tauri_connection(*db, "ada@example.com", std::string("Ada"), std::string("p.png"));
  // Puts the row in the state of a disconnected account and sets an expiry, a value that a
  // registration has no argument for.
  db->execute("UPDATE google_connections SET is_active = 0, token_expiry = '2030-01-01 00:00:00' WHERE id = ?", {id});
  // Leaving out the name and picture clears the stored ones; they are not treated as "unchanged".
  EXPECT_EQ(service::register_tauri_connection(*db, "ada@example.com", std::nullopt, std::nullopt), id);
  const auto row = service::get_google_connection_by_id(*db, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->display_name, std::nullopt);
  EXPECT_EQ(row->profile_picture_url, std::nullopt);
  EXPECT_TRUE(row->token_expiry);  // left as it was
}

TEST_F(GoogleConnections, TwoSignInsOfOneAccountAtOnceLeaveOneRow) {
  std::vector<std::thread> sign_ins;
  // Sized before any thread starts, so each thread writes an element of its own and the vector
  // never reallocates under them.
  std::vector<std::string> ids(4);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    sign_ins.emplace_back([&, i] {
      // Each thread opens its own database connection, so the sign-ins compete in the database and
      // not over one shared handle.
      auto connection = db.connect();
      ids[i] = service::register_tauri_connection(*connection, "ada@example.com", std::nullopt, std::nullopt);
    });
  }
  // The ids may only be read once all threads have finished.
  for (auto& thread : sign_ins) thread.join();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_connections"), 1);
  // Each of the four calls must return the id of the one surviving row, including those that lost
  // the race.
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
}

TEST_F(GoogleConnections, DisconnectingKeepsThePastAndDropsTheFuture) {
  const auto id = service::register_tauri_connection(*db, "ada@example.com", std::nullopt, std::nullopt);
  storage.store_tokens("ada@example.com", google::make_token_entry("at", std::nullopt, std::nullopt, {}));
  add_calendar("cal", id);
  // Its start reads later than the present when taken as text, so a comparison of text would drop
  // it as a future event.
  add_event("begun-an-hour-ago", "cal", start_in_plus_five(-hours(1)), false);
  // An all-day event of today counts as begun and is kept.
  add_event("today-all-day", "cal", utils::today_date(), true);
  add_event("in-an-hour", "cal", start_in_plus_five(hours(1)), false);
  // The first ten characters are the date. Two days ahead stays after today whichever zone the
  // date is taken in, which one day would not guarantee.
  add_event("in-two-days-all-day", "cal", google::format_expiry(system_clock::now() + hours(48)).substr(0, 10), true);
  db->execute("INSERT INTO google_contacts (id, google_resource_name, connection_id) VALUES ('k1', 'people/1', ?)", {id});

  EXPECT_TRUE(service::disconnect_google_by_id(*db, id, &storage));
  EXPECT_EQ(event_ids(), (std::vector<std::string>{"begun-an-hour-ago", "today-all-day"}));
  // The calendar itself stays and only loses its sync token; the contact is kept as well.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars WHERE sync_token IS NULL"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_contacts"), 1);
  EXPECT_FALSE(storage.has_tokens("ada@example.com"));
  EXPECT_EQ(db.count("SELECT is_active FROM google_connections"), 0);

  // A second disconnect, an unknown id and a disconnect with no active account left all report
  // false and do not throw.
  EXPECT_FALSE(service::disconnect_google_by_id(*db, id, &storage));
  EXPECT_FALSE(service::disconnect_google_by_id(*db, "no-such-id", &storage));
  EXPECT_FALSE(service::disconnect_google(*db, &storage));
}

TEST_F(GoogleConnections, TheStatusNamesTheNewestAccountAndCountsThemAll) {
  EXPECT_FALSE(service::get_google_connection_status(*db).connected);
  const auto older = service::register_tauri_connection(*db, "old@example.com", std::string("Old"), std::nullopt);
  // Moved back to 2020, so the order of the two accounts does not depend on how quickly the rows
  // were inserted.
  db->execute("UPDATE google_connections SET created_at = '2020-01-01 00:00:00' WHERE id = ?", {older});
  const auto newer = service::register_tauri_connection(*db, "new@example.com", std::string("New"), std::nullopt);
  const auto gone = service::register_tauri_connection(*db, "gone@example.com", std::nullopt, std::nullopt);
  add_calendar("c1", older);
  add_calendar("c2", newer);
  add_calendar("c3", gone);
  add_event("e1", "c1", "2030-01-01", true);
  add_event("e2", "c2", "2030-01-01", true);
  add_event("e3", "c3", "2030-01-01", true);
  db->execute("INSERT INTO google_contacts (id, google_resource_name, connection_id) VALUES ('k1', 'people/1', ?)",
              {newer});
  // From here on there are three accounts with a calendar each, of which two are active, so the
  // totals below must be two and not three.
  service::disconnect_google_by_id(*db, gone, &storage);

  auto status = service::get_google_connection_status(*db);
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.email, "new@example.com");
  EXPECT_EQ(status.connections_count, 2);
  EXPECT_EQ(status.calendars_count, 2);
  EXPECT_EQ(status.events_count, 2);
  EXPECT_FALSE(status.needs_reconnect);

  // An open reconnect issue of the disconnected account still asks for a reconnect.
  service::create_sync_issue(*db, {"google-calendar", "token_revoked", gone, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt});
  EXPECT_TRUE(service::get_google_connection_status(*db).needs_reconnect);

  // The summaries list active accounts from the oldest to the newest, whereas the status above
  // names the newest.
  const auto summaries = service::get_all_connection_summaries(*db);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].email, "old@example.com");
  // These counts belong to one account: one calendar here, against the two in the status.
  EXPECT_EQ(summaries[1].calendars_count, 1);
  EXPECT_EQ(summaries[1].events_count, 1);
  EXPECT_EQ(summaries[1].contacts_count, 1);
  // Passing true includes the disconnected account.
  EXPECT_EQ(service::get_all_google_connections(*db, true).size(), 3u);
}

TEST_F(GoogleConnections, TheRegistryListsGoogleAndNeverFailsTheList) {
  auto all = service::get_all_integrations(*db);
  // Google is listed even when no account exists, as "available".
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "available");
  service::register_tauri_connection(*db, "ada@example.com", std::nullopt, std::nullopt);
  all = service::get_all_integrations(*db);
  EXPECT_EQ(all[0].status, "connected");
  EXPECT_EQ(all[0].account_email, "ada@example.com");
  EXPECT_TRUE(all[0].connected_at);

  // Caught by hand because the wording is checked too. The failure in the middle reports a call
  // that returned normally.
  try {
    service::get_integration_status(*db, "fax");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unknown integration: fax");
  }
  // Taking the table away makes the check fail inside the registry. The list must still come back,
  // with the failure shown as the status of the entry and a fixed message in place of the
  // database's own.
  db->execute("ALTER TABLE google_connections RENAME TO google_connections_away");
  all = service::get_all_integrations(*db);
  EXPECT_EQ(all[0].status, "error");
  EXPECT_EQ(all[0].error_message, "Failed to check status");
  // A missing table reads as no connection.
  EXPECT_FALSE(service::get_google_connection(*db));
}

}  // namespace
}  // namespace zoral::test
