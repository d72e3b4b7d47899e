// The Google sync against the in-process fake Google: a full event pass over 10,000 events
// (calendars of 6,000, 2,000 and 2,000, three attendees each, one a known person) in pages of
// 250, an incremental pass of 100 changes, and a sync of 20,000 contacts, each next to bare
// libcurl GETs of the same pages from the same fake plus the same statements replayed as raw SQL
// in one transaction, in the same run; the peak resident growth of the full pass next to a
// 2,500-event pass; and contact search and autocomplete over HTTP next to the health round trip.

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app_server.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "fakes/fake_google_calendar.hpp"
#include "forked_process.hpp"
#include "integrations/google/api_client.hpp"
#include "integrations/google/oauth.hpp"
#include "integrations/google/people_api.hpp"
#include "log/log.hpp"
#include "resident_memory.hpp"
#include "services/integrations/calendar_sync.hpp"
#include "services/integrations/connections.hpp"
#include "services/integrations/contacts_sync.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace {

namespace fs = std::filesystem;
namespace google = zoral::integrations::google;
namespace service = zoral::services::integrations;
using namespace zoral::bench;
using Json = nlohmann::json;
using zoral::database::Connection;

// Shared by the seeded events, the replayed ones and add_known_people. Event n invites person n %
// 200, so event 250 names person-50, who exists in both stores.
constexpr int kKnownPeople = 200;

// ---- the account's data at the fake ----

std::string utc_text(std::chrono::system_clock::time_point at) {
  // Fractions of a second are floored away before formatting.
  return zoral::utils::format_iso(zoral::utils::utc_datetime(std::chrono::floor<std::chrono::seconds>(at)),
                                  zoral::utils::ZeroOffset::z);
}

// Builds one event with three attendees: the account itself, one of the known people and a guest
// whose address matches no stored person. Both the found and the not-found path of the attendee
// look-up are therefore taken for each event.
Json event_entry(const std::string& email, const std::string& id, int n, const std::string& title) {
  // Starts are spread over 1 to 2000 hours from now, after which they repeat: n = 0 and n = 2000
  // both start in one hour. 2000 hours is about 83 days, which keeps the events inside the 90 days
  // that window_query asks for.
  const auto start = std::chrono::system_clock::now() + std::chrono::hours(1 + n % 2000);
  return {{"id", id},
          {"summary", title},
          {"description", "Agenda for " + title + " https://meet.google.com/abc-defg-hij"},
          {"status", "confirmed"},
          {"etag", "\"" + std::to_string(n) + "\""},
          {"start", {{"dateTime", utc_text(start)}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", utc_text(start + std::chrono::hours(1))}, {"timeZone", "UTC"}}},
          {"organizer", {{"email", email}}},
          {"attendees",
           {{{"email", email}, {"self", true}, {"responseStatus", "accepted"}},
            {{"email", fmt::format("person-{}@example.com", n % kKnownPeople)}, {"displayName", "Known Person"}},
            {{"email", fmt::format("guest-{}@elsewhere.example", n)}}}}};
}

// The id also serves as the calendar's title and as the prefix of its event ids.
struct CalendarShape {
  std::string id;
  int events;
};

// Event ids are the calendar id and a running number, such as "cal-a-0". apply_changes and the
// replay in main build the same ids again, so the pattern has to change in all of them together.
void seed_events(zoral::test::FakeGoogleCalendar& apis, const std::string& email,
                 const std::vector<CalendarShape>& calendars) {
  for (const auto& calendar : calendars) {
    zoral::test::FakeCalendar entry;
    entry.id = entry.summary = calendar.id;
    apis.put_calendar(email, entry);
    for (int n = 0; n < calendar.events; ++n)
      apis.put_event(email, calendar.id, event_entry(email, calendar.id + "-" + std::to_string(n), n, "Meeting"));
  }
}

// Writes n in base 12, lowest digit first, with one two-letter syllable per digit and always three
// syllables. For n = 18 the digits are 6, 1 and 0, which gives "Gabean". Names repeat after 12 *
// 12 * 12 = 1728 values, and n must not be negative.
std::string syllable_name(int n) {
  static const char* syllables[] = {"an", "be", "ca", "do", "el", "fi", "ga", "ho", "is", "jo", "ka", "li"};
  std::string name;
  for (int k = n; name.size() < 6; k /= 12) name += syllables[k % 12];
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

Json contact_entry(const std::string& resource, int n) {
  // The two numbers differ by 6n + 3, which is odd and so never a multiple of 12. The first
  // syllables therefore differ, and no contact has the same given and family name. Contact 18 is
  // "Gabean Jokaan".
  const auto given = syllable_name(n), family = syllable_name(n * 7 + 3);
  return {{"resourceName", resource},
          {"names", {{{"displayName", given + " " + family}, {"givenName", given}, {"familyName", family}}}},
          {"emailAddresses", {{{"value", fmt::format("contact-{}@example.com", n)}, {"type", "work"}}}},
          {"organizations", {{{"name", "Acme"}, {"title", "Engineer"}}}}};
}

// ---- the fake, in a process of its own so that its memory is not the sync's ----

const std::vector<CalendarShape> kCalendars = {{"cal-a", 6000}, {"cal-b", 2000}, {"cal-c", 2000}};
// A quarter of the size of the other account; its pass is the yardstick for how memory grows with
// the number of events.
constexpr const char* kSmall = "small@example.com";
constexpr const char* kAda = "ada@example.com";

// 60 edits, 30 new events and 10 cancellations.
void apply_changes(zoral::test::FakeGoogleCalendar& apis) {
  // Takes every 50th event from cal-a-0 to cal-a-2950, all of them seeded before, so these count
  // as edits and not as new events.
  for (int n = 0; n < 60; ++n)
    apis.put_event(kAda, "cal-a", event_entry(kAda, "cal-a-" + std::to_string(n * 50), n, "Edited"));
  // The "new-" prefix keeps these ids apart from the seeded "cal-b-" ones.
  for (int n = 0; n < 30; ++n) apis.put_event(kAda, "cal-b", event_entry(kAda, "new-" + std::to_string(n), n, "New"));
  for (int n = 0; n < 10; ++n) apis.cancel_event(kAda, "cal-c", "cal-c-" + std::to_string(n));
}

// 15,000 own contacts and 5,000 other contacts.
void add_contacts(zoral::test::FakeGoogleCalendar& apis) {
  for (int n = 0; n < 15000; ++n) apis.put_contact(kAda, contact_entry("people/c" + std::to_string(n), n));
  // Numbering goes on from 15000, so no address or number is shared with the own contacts, and the
  // replay can cover both kinds in one loop from 0 to 19999.
  for (int n = 15000; n < 20000; ++n)
    apis.put_other_contact(kAda, contact_entry("otherContacts/c" + std::to_string(n), n));
}

// The child: seeds the fake, reports its address and both accounts' tokens, then applies the
// commands it reads ("changes", "contacts"), answering "ok" to each, until its input closes.
[[noreturn]] void run_fake(FILE* commands, FILE* replies) {
  // Set after the fork, so only the child's loggers are quieted and the benchmark's own levels
  // stay as they were.
  zoral::log::root()->set_level(spdlog::level::warn);
  spdlog::set_level(spdlog::level::warn);
  zoral::test::FakeGoogle fake;
  zoral::test::FakeGoogleCalendar apis(fake);
  // All seeding is done before the line with the address and tokens is written. The parent blocks
  // on that line, so it cannot start a pass on half-filled calendars.
  seed_events(apis, kSmall, {{"cal-small", 2500}});
  seed_events(apis, kAda, kCalendars);
  const auto small = fake.issue_grant({kSmall, "Owner", ""}, std::chrono::hours(4));
  const auto ada = fake.issue_grant({kAda, "Owner", ""}, std::chrono::hours(4));
  // Five words in a fixed order, which the FakeProcess constructor reads back by position.
  std::fprintf(replies, "%s %s %s %s %s\n", fake.url("").c_str(), small.access_token.c_str(),
               small.refresh_token.c_str(), ada.access_token.c_str(), ada.refresh_token.c_str());
  // A stream on a pipe is fully buffered; without the flush the line would stay in this process
  // while the parent waits for it.
  std::fflush(replies);
  char line[64];
  while (std::fgets(line, sizeof line, commands)) {
    if (std::string_view(line).starts_with("changes")) apply_changes(apis);
    if (std::string_view(line).starts_with("contacts")) add_contacts(apis);
    // Sent after the change has been applied, so once the parent has read it the new data is in
    // place.
    std::fputs("ok\n", replies);
    std::fflush(replies);
  }
  // Leaves without running destructors or flushing streams, which is why each reply is flushed
  // when it is written.
  std::_Exit(0);
}

// The parent's side of run_fake. Its constructor returns only when the fake is seeded and
// reachable, and command() only when a change is complete, so callers need no waiting of their
// own.
class FakeProcess {
 public:
  FakeProcess() : process_(run_fake) {
    char base[128], tokens[4][128];
    // Each width is one less than its buffer, leaving room for the terminating zero. A child that
    // died early closes the pipe, which gives fewer than five words and the error below.
    if (std::fscanf(process_.replies(), "%127s %127s %127s %127s %127s", base, tokens[0], tokens[1], tokens[2],
                    tokens[3]) != 5)
      throw std::runtime_error("the fake did not start");
    base_ = base;
    small_ = {tokens[0], tokens[1]};
    ada_ = {tokens[2], tokens[3]};
  }

  void command(const char* what) {
    std::fprintf(process_.commands(), "%s\n", what);
    std::fflush(process_.commands());
    char reply[8];
    // %7s skips leading white space, including the newline left over from the previous reply, so
    // it does not matter that the earlier read stopped before it.
    if (std::fscanf(process_.replies(), "%7s", reply) != 1) throw std::runtime_error("the fake stopped");
  }
  std::string url(std::string_view path) const { return base_ + std::string(path); }
  // There are two accounts, and any address other than kAda gets the small one's grant.
  const zoral::test::FakeGrant& grant(const std::string& email) const { return email == kAda ? ada_ : small_; }

 private:
  ForkedProcess process_;
  std::string base_;
  zoral::test::FakeGrant small_, ada_;
};

// ---- the baselines ----

// GETs of every page of a listing with one reused handle, each page parsed as the sync parses it.
class BareClient {
 public:
  explicit BareClient(const std::string& token) : handle_(curl_easy_init()) {
    // libcurl keeps the pointer to this list and does not copy it, so the list must live as long
    // as transfers are made and is freed in the destructor.
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  }
  ~BareClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(handle_);
  }
  Json get(const std::string& url) {
    std::string body;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    // curl_easy_setopt is variadic and needs a plain function pointer; the unary plus turns the
    // lambda into one. Returning a count other than the one received would make libcurl abort the
    // transfer.
    curl_easy_setopt(
        handle_, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* sink) {
          static_cast<std::string*>(sink)->append(data, size * count);
          return size * count;
        });
    // Points at the local `body`, so it has to be set again on each call and not once in the
    // constructor.
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(handle_);
    return Json::parse(body);
  }
  // Follows the page tokens of `url` (which has a query) to the last page.
  void all_pages(const std::string& url) {
    std::string page_url = url;
    while (true) {
      const auto page = get(page_url);
      if (!page.contains("nextPageToken")) return;
      // The token is added to the original address and not to the previous page's, so the tokens
      // do not pile up.
      page_url = url + "&pageToken=" + page["nextPageToken"].get<std::string>();
    }
  }

 private:
  CURL* handle_;
  curl_slist* headers_;
};

// The baseline is a fair one only while this query asks for the same pages as the sync does. At
// 250 events a page, the 6,000, 2,000 and 2,000 events make 24 + 8 + 8 = 40 requests.
std::string window_query() {
  const auto now = std::chrono::system_clock::now();
  return "?maxResults=250&singleEvents=true&orderBy=startTime&timeMin=" +
         zoral::http::percent_encode(utc_text(now - std::chrono::days(30))) +
         "&timeMax=" + zoral::http::percent_encode(utc_text(now + std::chrono::days(90)));
}

// The statements of one event upsert and its attendee step, as raw SQL.
void replay_event(Connection& db, const std::string& calendar, const std::string& google_id, int n, bool insert) {
  const std::string id = insert ? zoral::utils::new_id() : google_id;
  // The answer is not used; the query is run for its cost, as the look-up that comes before a
  // write.
  db.query_one(
      "SELECT id FROM google_calendar_events WHERE connection_id = 'c' AND calendar_id = ? AND google_event_id = ?",
      {calendar, google_id});
  const char* sql = insert
                        ? "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, title,"
                          " description, start_time, end_time, attendees, source) VALUES (?, ?, ?, 'c', 'Meeting',"
                          " 'Agenda', '2026-01-01T10:00:00+00:00', '2026-01-01T11:00:00+00:00', ?, 'google')"
                        : "UPDATE google_calendar_events SET google_event_id = ?, calendar_id = ?, title = 'Meeting',"
                          " attendees = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?";
  // Doubled braces are fmt's escape for a literal brace; only the two empty pairs are filled in.
  const std::string attendees = fmt::format(
      R"([{{"email": "me@example.com", "is_self": true}}, {{"email": "person-{}@example.com"}}, {{"email": "guest-{}@x"}}])",
      n % kKnownPeople, n);
  // Both statements take four values, but the row id comes first in the INSERT and last in the
  // UPDATE.
  if (insert)
    db.execute(sql, {id, google_id, calendar, attendees});
  else
    db.execute(sql, {google_id, calendar, attendees, id});
  // Run for new events as well, where the fresh id matches nothing, so that its cost is counted
  // for them too.
  db.execute("DELETE FROM person_interactions WHERE content_type = 'event' AND content_id = ?", {id});
  // Two of the three attendees: the account's own address gets no interaction row. The first
  // address finds a person; the guest does not, so its person_id is stored as null and the UPDATE
  // below is skipped.
  for (const auto& email : {fmt::format("person-{}@example.com", n % kKnownPeople), fmt::format("guest-{}@x", n)}) {
    const auto person = db.query_one(
        "SELECT person_id FROM people_contacts WHERE contact_type = 'email' AND lower(contact_value) = lower(?)",
        {email});
    db.execute(
        "INSERT INTO person_interactions (id, person_id, person_name, person_email, content_type, content_id,"
        " interaction_type, interaction_date) VALUES (?, ?, ?, ?, 'event', ?, 'participant', '2026-01-01')",
        {zoral::utils::new_id(), person ? person->text("person_id") : std::nullopt, email, email, id});
    if (person)
      db.execute("UPDATE people SET last_interaction_at = datetime('now') WHERE id = ?", {person->text("person_id")});
  }
}

template <class Work>
double seconds_of(Work work) {
  // Measures everything inside the call, so the replays commit within it to have the commit
  // counted.
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- set-up ----

void add_known_people(Connection& db) {
  // Called for the real store and for the replay's, so look-ups by address find the same people in
  // both. One transaction avoids a commit for each row.
  zoral::database::Transaction transaction(db);
  for (int i = 0; i < kKnownPeople; ++i) {
    db.execute("INSERT INTO people (id, name) VALUES (?, ?)", {fmt::format("person-{}", i), syllable_name(i)});
    db.execute(
        "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary)"
        " VALUES (?, ?, 'email', ?, 1)",
        {zoral::utils::new_id(), fmt::format("person-{}", i), fmt::format("person-{}@example.com", i)});
  }
  transaction.commit();
}

struct Account {
  std::string id, email, access_token;
};

// Registers the account and files its tokens under the new connection id. Later sync calls pass
// only that id and the address, and rely on the storage for the tokens.
Account connect(Connection& db, const FakeProcess& fake, google::TokenStorage& storage, const std::string& email) {
  const auto id = service::register_tauri_connection(db, email, std::string("Owner"), std::nullopt);
  const auto& grant = fake.grant(email);
  storage.store_tokens(id,
                       google::make_token_entry(grant.access_token, grant.refresh_token,
                                                std::chrono::system_clock::now() + std::chrono::hours(4), {"openid"}));
  return {id, email, grant.access_token};
}

// Compares our time with the sum of both baselines: 1.2 s against 0.3 s + 0.2 s is a ratio of
// 2.40, which meets the bar. Exactly 3 still counts as met.
void report_ratio(const char* what, double ours, double sql, double curl) {
  const double ratio = ours / (sql + curl);
  std::printf("%s: ours %.3f s, raw SQL %.3f s + bare GETs %.3f s; ratio %.2f (bar 3x): %s\n", what, ours, sql, curl,
              ratio, ratio <= 3 ? "met" : "MISSED");
}

}  // namespace

// The stages depend on each other. The calendars are listed before their events are synced, the
// full pass and its baseline finish before the fake is told to change, and the contacts are added
// only after the incremental figures. `fake` is declared first and so destroyed last, after
// everything that talks to it. A missed bar is printed but does not change the exit code.
int main(int argc, char** argv) {
  CLI::App cli{"Google calendar and contacts sync against raw SQL plus bare GETs of the same pages"};
  int iterations = 200;
  cli.add_option("--iterations", iterations)->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  // Before any thread exists: the fake's process is a clean fork.
  FakeProcess fake;
  const BenchHome home("google-sync");
  auto db = zoral::database::get_connection();
  add_known_people(*db);
  // The replay's own store, with the same people.
  auto replay = zoral::database::open_connection(home.path() / "replay.db");
  // The raw statements run against the project's own tables, so they pay for whatever indexes the
  // migrations create.
  zoral::database::run_migrations(*replay, zoral::app::migrations_folder());
  add_known_people(*replay);

  using zoral::test::FakeGoogle;
  // Every OAuth address points at the fake, as do the API addresses set below; both have to be in
  // place before the first sync call.
  google::set_oauth_config(google::OAuthConfig{"fake-client-id", "fake-client-secret", "http://localhost/cb",
                                               fake.url(FakeGoogle::kAuthPath), fake.url(FakeGoogle::kTokenPath),
                                               fake.url(FakeGoogle::kRevokePath), fake.url(FakeGoogle::kUserInfoPath)});
  const std::string calendar_url = fake.url(zoral::test::FakeGoogleCalendar::kCalendarPrefix);
  const std::string people_url = fake.url(zoral::test::FakeGoogleCalendar::kPeoplePrefix);
  google::set_api_addresses(google::ApiAddresses{calendar_url, people_url});
  google::InMemoryTokenStorage storage;
  service::SyncSettings settings;
  // A plain pointer to the local storage above, which has to outlive each use of these settings.
  settings.token_storage = &storage;

  const auto small = connect(*db, fake, storage, kSmall);
  const auto ada = connect(*db, fake, storage, kAda);
  for (const auto* account : {&small, &ada}) service::sync_calendars(*db, account->id, account->email, settings);
  // Without a WHERE this switches on every calendar of both accounts, so the passes do not depend
  // on the flag that sync_calendars left.
  db->execute("UPDATE google_calendars SET sync_enabled = 1");

  // Full passes: the 2,500-event one first, then 10,000.
  const double small_growth = peak_growth_mib([&] { service::sync_events(*db, small.id, small.email, settings); });
  // Declared outside because peak_growth_mib returns the memory growth; the inner lambda hands the
  // time out through this variable, and one pass yields both figures.
  double full = 0;
  const double full_growth =
      peak_growth_mib([&] { full = seconds_of([&] { service::sync_events(*db, ada.id, ada.email, settings); }); });
  BareClient bare(ada.access_token);
  const double full_curl = seconds_of([&] {
    for (const auto& calendar : kCalendars)
      bare.all_pages(calendar_url + "/calendars/" + calendar.id + "/events" + window_query());
  });
  const double full_sql = seconds_of([&] {
    zoral::database::Transaction transaction(*replay);
    for (const auto& calendar : kCalendars)
      for (int n = 0; n < calendar.events; ++n)
        replay_event(*replay, calendar.id, calendar.id + "-" + std::to_string(n), n, true);
    transaction.commit();
  });
  // Counts the rows of both accounts, so a complete run prints 12,500. The result is one row with
  // one column, hence the first entry.
  std::printf("events stored: %lld\n",
              static_cast<long long>(
                  db->query_one("SELECT COUNT(*) AS n FROM google_calendar_events")->begin()->second.as_int()));
  report_ratio("full pass, 10,000 events", full, full_sql, full_curl);
  // Both conditions must hold: growths of 22 and 18 MiB meet them, while 28 and 20 miss because
  // they lie 8 MiB apart.
  std::printf(
      "peak resident growth: 10,000 events %.1f MiB, 2,500 events %.1f MiB (bars: < 30 MiB, within 5 MiB): %s\n",
      full_growth, small_growth, full_growth < 30 && full_growth - small_growth <= 5 ? "met" : "MISSED");

  // Incremental: 60 edits, 30 new, 10 cancelled.
  fake.command("changes");
  // Runs before the incremental pass because it uses the sync tokens the full pass left in the
  // database; afterwards the stored tokens could already lie past these 100 changes.
  const double incremental_curl = seconds_of([&] {
    for (const auto& row : db->query("SELECT id, sync_token FROM google_calendars WHERE connection_id = ?", {ada.id}))
      bare.all_pages(calendar_url + "/calendars/" + row["id"].as_text() +
                     "/events?maxResults=250&singleEvents=true&syncToken=" + row["sync_token"].as_text());
  });
  // The same call as the full pass. What differs is the state stored by that pass and the changes
  // now waiting at the fake.
  const double incremental = seconds_of([&] { service::sync_events(*db, ada.id, ada.email, settings); });
  // The counts and ids repeat those of apply_changes and have to be kept equal to them: 60 + 30 +
  // 10 = 100.
  const double incremental_sql = seconds_of([&] {
    zoral::database::Transaction transaction(*replay);
    for (int n = 0; n < 60; ++n) replay_event(*replay, "cal-a", "cal-a-" + std::to_string(n * 50), n, false);
    for (int n = 0; n < 30; ++n) replay_event(*replay, "cal-b", "new-" + std::to_string(n), n, true);
    for (int n = 0; n < 10; ++n)
      replay->execute(
          "DELETE FROM google_calendar_events WHERE connection_id = 'c' AND calendar_id = 'cal-c' AND google_event_id "
          "= ?",
          {"cal-c-" + std::to_string(n)});
    transaction.commit();
  });
  report_ratio("incremental pass, 100 changes", incremental, incremental_sql, incremental_curl);
  // A second bar, on the time itself and not on the ratio; here exactly 150 ms would count as
  // missed.
  std::printf("incremental pass: %.1f ms (bar 150 ms): %s\n", incremental * 1000,
              incremental < 0.150 ? "met" : "MISSED");

  // Contacts: 15,000 own and 5,000 other.
  fake.command("contacts");
  const double contacts = seconds_of([&] { service::sync_contacts(*db, ada.id, ada.email, settings); });
  // At 1,000 contacts a page this makes 15 requests for the own contacts and 5 for the others.
  const double contacts_curl = seconds_of([&] {
    bare.all_pages(people_url + "/people/me/connections?pageSize=1000&personFields=" + google::kContactFields);
    bare.all_pages(people_url + "/otherContacts?pageSize=1000&readMask=" + google::kOtherContactFields);
  });
  const double contacts_sql = seconds_of([&] {
    zoral::database::Transaction transaction(*replay);
    for (int n = 0; n < 20000; ++n) {
      const auto entry = contact_entry("people/c" + std::to_string(n), n);
      replay->execute(
          "INSERT INTO google_contacts (id, google_resource_name, connection_id, display_name, given_name,"
          " family_name, emails, organization, job_title, synced_at) VALUES (?, ?, 'c', ?, ?, ?, ?, 'Acme',"
          " 'Engineer', CURRENT_TIMESTAMP)",
          {zoral::utils::new_contact_id(), entry["resourceName"].get<std::string>(),
           entry["names"][0]["displayName"].get<std::string>(), entry["names"][0]["givenName"].get<std::string>(),
           entry["names"][0]["familyName"].get<std::string>(), entry["emailAddresses"].dump()});
      // The index row takes the rowid of the contact just inserted, so this must follow that
      // INSERT directly; another insert on the connection in between would change the value.
      replay->execute(
          "INSERT INTO google_contacts_fts (rowid, display_name, given_name, family_name, organization,"
          " job_title) VALUES (?, ?, ?, ?, 'Acme', 'Engineer')",
          {replay->last_insert_rowid(), entry["names"][0]["displayName"].get<std::string>(),
           entry["names"][0]["givenName"].get<std::string>(), entry["names"][0]["familyName"].get<std::string>()});
    }
    transaction.commit();
  });
  report_ratio("contacts sync, 20,000 contacts", contacts, contacts_sql, contacts_curl);

  // Look-ups over HTTP.
  AppServer server;
  KeepAliveClient client(server.port());
  // The cost of a round trip that does almost no work, given to report_routes as the reference for
  // the look-ups.
  const double health = median(timed(iterations, [&] { client.get("/api/health"); }));
  std::printf("health round trip: p50 %.3f ms\n", health);
  // Pairs each route with the service call made directly, without HTTP. The search terms are made
  // to hit the generated names, for example "Gabean" of contact 18.
  const std::vector<RouteCase> cases = {
      {"/api/integrations/google/contacts/search?q=Gabe", [&] { service::search_contacts(*db, "Gabe"); }},
      {"/api/integrations/google/contacts/autocomplete?q=Ga",
       [&] { service::get_contacts_for_autocomplete(*db, "Ga"); }},
      {"/api/integrations/google/contacts/autocomplete", [&] { service::get_contacts_for_autocomplete(*db, ""); }},
  };
  report_routes(client, cases, health, iterations, 10);
  // Stopped before the connections below are closed, so no request is still being served at that
  // point.
  server.stop();
  db.reset();
  replay.reset();
  return 0;
}
