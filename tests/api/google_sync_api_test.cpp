// The Google sync over HTTP against the fake Google: the four sync and contact routes with their
// 400, 422 and empty answers, the first pass of a web sign-in, the manual pass, and the webhook
// receiver's admission table, its scheduled pass and what it writes to the log.
#include <gtest/gtest.h>

#include <thread>

#include "database/connection.hpp"
#include "fakes/fake_google_calendar.hpp"
#include "http/url.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;
using namespace std::chrono_literals;

// The account under which the tests put calendars, events and contacts into the fake.
constexpr const char* kAda = "ada@example.com";
// Serves both as the back end's WEBHOOK_SECRET and as the token of an admitted push; the two must
// match exactly.
constexpr const char* kSecret = "hook-secret";
constexpr const char* kReceiver = "/api/webhooks/google/calendar";
// Requests to this path are counted at the fake to tell that a sync pass has begun.
constexpr const char* kCalendarList = "/calendar/v3/users/me/calendarList";

// Joins the fakes' settings with those of one test. map::merge keeps the entry already present, so
// on a duplicate key the earlier source wins: an extra ZORAL_CREDENTIAL_STORE would be ignored, as
// memory is set before extra is merged.
std::map<std::string, std::string> backend_env(const FakeGoogle& google, const FakeGoogleCalendar& apis,
                                               std::map<std::string, std::string> extra) {
  auto env = google.environment();
  env.merge(apis.environment());
  env["ZORAL_CREDENTIAL_STORE"] = "memory";
  env.merge(extra);
  return env;
}

// One back end and one pair of fakes serve all tests of this fixture, so accounts, mirrored rows
// and log lines carry over from one test to the next. A test that needs an account signs in
// itself, since it may also run alone.
class GoogleSyncApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the calendar fake is built on the first fake, and the back end's
    // environment is taken from both.
    google = new FakeGoogle();
    apis = new FakeGoogleCalendar(*google);
    backend = new BackendProcess(BackendOptions{
        .env =
            backend_env(*google, *apis, {{"WEBHOOK_BASE_URL", "https://hooks.example"}, {"WEBHOOK_SECRET", kSecret}}),
        .unset_env = {"GOOGLE_REDIRECT_URI"}});
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the back end goes before the fakes it talks to, and the calendar
    // fake before the one it was built on.
    delete backend;
    delete apis;
    delete google;
  }

  // The web sign-in as a browser walks it: consent at the fake, then the back end's callback.
  static void sign_in() {
    // The address comes from the back end, so the consent carries whatever the back end put into
    // it and the callback can match it.
    const Json auth = call_json(*backend, "GET", "/api/integrations/google/auth-url", 200);
    http::ClientRequest consent;
    consent.url = auth["url"];
    const auto location = http::send(consent).header("Location").value_or("");
    ASSERT_EQ(backend->get(location.substr(location.find("/api/"))).status, 302);
  }
  // Reads the database file through a connection of its own, opened anew for each call. The
  // statement must give one row with one integer column, as the first value of the first row is
  // taken unchecked.
  static std::int64_t count(const std::string& sql) {
    auto connection = database::open_connection(backend->data_dir() / "zoral.db");
    return connection->query_one(sql)->begin()->second.as_int();
  }
  static http::ClientResponse push(FakePush notice) {
    return FakeGoogleCalendar::send_push(backend->url(kReceiver), notice);
  }

  static inline FakeGoogle* google = nullptr;
  static inline FakeGoogleCalendar* apis = nullptr;
  static inline BackendProcess* backend = nullptr;
};

// Runs first (declaration order, or alone under CTest): no account is connected yet.
TEST_F(GoogleSyncApi, BeforeAnyAccountTheRoutesAnswer400OrNothing) {
  // Both ways of starting a pass refuse in the same words when there is no account.
  for (const auto* path : {"/api/integrations/google/sync", "/api/integrations/google/calendars/sync-events"})
    EXPECT_EQ(call_json(*backend, "POST", path, 400), Json({{"detail", "Google not connected"}})) << path;
  EXPECT_EQ(call_json(*backend, "GET", "/api/integrations/google/contacts/search?q=ada", 400)["detail"],
            "Google not connected");
  // Autocomplete gives an empty list where search gives an error, so typing in a field does not
  // fail for want of an account.
  EXPECT_EQ(call_json(*backend, "GET", "/api/integrations/google/contacts/autocomplete", 200), Json::array());
  // These get 422 although no account is connected, so the query is checked before the account.
  // Search refuses limits 0 and 51, autocomplete 21 and a word; an empty q is refused like a
  // missing one.
  for (const auto* path :
       {"/api/integrations/google/contacts/search?q=", "/api/integrations/google/contacts/search",
        "/api/integrations/google/contacts/search?q=a&limit=51", "/api/integrations/google/contacts/search?q=a&limit=0",
        "/api/integrations/google/contacts/autocomplete?limit=21",
        "/api/integrations/google/contacts/autocomplete?limit=many"})
    EXPECT_EQ(backend->get(path).status, 422) << path;
  // A valid push without an account is still answered with ok, not with an error.
  const auto reply = push({.channel_token = kSecret});
  EXPECT_EQ(Json::parse(reply.body), Json({{"status", "ok"}, {"message", "No connection"}}));
}

TEST_F(GoogleSyncApi, ASignInListsItsCalendarsAndTheManualPassMirrorsTheRest) {
  apis->put_calendar(kAda, {.id = "ada@example.com", .summary = "Ada", .primary = true});
  apis->put_calendar(kAda, {.id = "team", .summary = "Team"});
  // An all-day event far in the future, still to come whenever the test runs.
  apis->put_event(
      kAda, "ada@example.com",
      {{"id", "e1"}, {"summary", "Standup"}, {"start", {{"date", "2999-01-01"}}}, {"end", {{"date", "2999-01-02"}}}});
  apis->put_contact(kAda, {{"resourceName", "people/1"},
                           {"names", {{{"displayName", "Grace Hopper"}}}},
                           {"emailAddresses", {{{"value", "grace@navy.example"}}}}});
  sign_in();
  // Signing in stores the list of calendars and no events yet; those are left to a later pass.
  EXPECT_EQ(count("SELECT COUNT(*) FROM google_calendars"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM google_calendar_events"), 0);

  const Json result = call_json(*backend, "POST", "/api/integrations/google/sync", 200);
  EXPECT_EQ(result["success"], true) << result.dump();
  // The sign-in had already stored both calendars, so the pass counts them as updated. The contact
  // counts as added, which shows that the sign-in had not fetched it.
  EXPECT_EQ(result["calendars_updated"], 2);
  EXPECT_EQ(result["contacts_added"], 1);
  EXPECT_EQ(result["error"], nullptr);

  const Json found = call_json(*backend, "GET", "/api/integrations/google/contacts/search?q=gra", 200);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["display_name"], "Grace Hopper");
  // The query decodes to a lone double quote followed by gra. It must neither break the search nor
  // hide the contact.
  EXPECT_EQ(call_json(*backend, "GET", "/api/integrations/google/contacts/search?q=%22gra", 200).size(), 1u);
  const Json suggested = call_json(*backend, "GET", "/api/integrations/google/contacts/autocomplete?q=gr", 200);
  ASSERT_EQ(suggested.size(), 1u);
  EXPECT_EQ(suggested[0]["email"], "grace@navy.example");
  // This route passes over the contacts too: the one stored before now counts as updated.
  EXPECT_EQ(call_json(*backend, "POST", "/api/integrations/google/calendars/sync-events", 200)["contacts_updated"], 1);
}

TEST_F(GoogleSyncApi, AChangeNoticeIsAnsweredAtOnceAndThePassFollows) {
  sign_in();
  // Taken after the sign-in, whose own listing of calendars must not be mistaken for the scheduled
  // pass.
  const auto before = google->requests_to(kCalendarList).size();
  const auto reply = push({.channel_token = kSecret});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), Json({{"status", "ok"}, {"message", "Sync scheduled"}}));
  // The reply only says that the pass is scheduled, so the test looks every 20 ms for up to 10 s
  // for a new request at the fake. The loop also ends at the deadline, hence the check after it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (google->requests_to(kCalendarList).size() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(google->requests_to(kCalendarList).size(), before);
}

TEST_F(GoogleSyncApi, HeaderValuesReachTheLogCleanAndCut) {
  // A tab is the one control character HTTP lets through in a header value.
  push({.resource_state = "sync", .channel_token = kSecret, .message_number = "7\tforged | INFO | line"});
  // The id of 300 characters must be logged as exactly 200: a run of 200 is found below and a run
  // of 201 is not.
  push({.resource_state = "sync", .channel_token = kSecret, .channel_id = std::string(300, 'C')});
  const auto output = backend->output();
  // The tab is dropped without a space in its place, so 7, tab, forged becomes 7forged.
  EXPECT_NE(output.find("message=7forged | INFO | line"), std::string::npos);
  EXPECT_NE(output.find(std::string(200, 'C')), std::string::npos);
  EXPECT_EQ(output.find(std::string(201, 'C')), std::string::npos);
}

// The table fixes the order of the checks. Without a secret even a push lacking a token gets 503,
// not 401, so the secret is looked at before the token. A wrong token gets 401 with the same state
// that a right one has confirmed, so the token comes before the state.
TEST(WebhookReceiver, AdmissionGoesByBaseAddressThenSecretThenToken) {
  FakeGoogle google;
  FakeGoogleCalendar apis(google);
  struct Setup {
    const char* name;
    std::map<std::string, std::string> env;
  };
  // A plain http base address counts as no address at all: its pushes get the same answer as those
  // of the setup without settings.
  const Setup setups[] = {{"off", {}},
                          {"plain http", {{"WEBHOOK_BASE_URL", "http://hooks.example"}, {"WEBHOOK_SECRET", kSecret}}},
                          {"no secret", {{"WEBHOOK_BASE_URL", "https://hooks.example"}}},
                          {"on", {{"WEBHOOK_BASE_URL", "https://hooks.example"}, {"WEBHOOK_SECRET", kSecret}}}};
  struct Case {
    const char* setup;
    // An absent value and an empty one are separate cases: a token can be missing or blank, and
    // both are refused.
    std::optional<std::string> token, state;
    int status;
    const char* text;  // the message, or the detail of an error
  };
  const Case cases[] = {
      {"off", kSecret, "exists", 503, "Webhooks not enabled"},
      {"plain http", kSecret, "exists", 503, "Webhooks not enabled"},
      {"no secret", kSecret, "exists", 503, "Webhook secret not configured"},
      {"no secret", std::nullopt, "sync", 503, "Webhook secret not configured"},
      {"on", std::nullopt, "sync", 401, "Invalid channel token"},
      {"on", "hook-secreT", "sync", 401, "Invalid channel token"},
      {"on", "", "sync", 401, "Invalid channel token"},
      {"on", kSecret, "sync", 200, "Watch confirmed"},
      {"on", kSecret, "not_exists", 200, "Noted"},
      {"on", kSecret, "exists", 200, "No connection"},
      {"on", kSecret, "gone", 200, "Unknown state"},
      {"on", kSecret, std::nullopt, 200, "Unknown state"},
  };
  for (const auto& setup : setups) {
    // The settings are given at start-up, so each setup gets a new back end, while the fakes are
    // shared.
    BackendProcess backend(BackendOptions{.env = backend_env(google, apis, setup.env)});
    // Enabled follows the base address alone: the setup without a secret reports itself enabled
    // and passes the verify route, though its pushes are refused with 503.
    const bool enabled = std::string_view(setup.name) == "no secret" || std::string_view(setup.name) == "on";
    EXPECT_EQ(call_json(backend, "GET", "/api/webhooks/status", 200),
              Json({{"enabled", enabled}, {"calendar_endpoint", enabled ? Json(kReceiver) : Json()}}))
        << setup.name;
    EXPECT_EQ(backend.send("POST", "/api/webhooks/google/calendar/verify", "").status, enabled ? 200 : 503);
    for (const auto& c : cases) {
      // Cases are tied to setups by name; one whose name matches no setup would be skipped without
      // a word.
      if (std::string_view(c.setup) != setup.name) continue;
      const auto reply =
          FakeGoogleCalendar::send_push(backend.url(kReceiver), {.resource_state = c.state, .channel_token = c.token});
      const auto body = Json::parse(reply.body);
      EXPECT_EQ(reply.status, c.status) << setup.name << " " << c.state.value_or("-");
      // Replies with 200 carry their text in message, errors in detail.
      EXPECT_EQ(c.status == 200 ? body["message"] : body["detail"], c.text) << setup.name << " " << reply.body;
    }
  }
}

// Anyone who finds the receiver's public address can send refused pushes by the thousand: the
// log says so with a count once a minute, not once per push.
TEST(WebhookReceiver, RefusedTokensAreLoggedWithACountNotOncePerPush) {
  FakeGoogle google;
  FakeGoogleCalendar apis(google);
  BackendProcess backend(BackendOptions{.env = backend_env(
      google, apis, {{"WEBHOOK_BASE_URL", "https://hooks.example"}, {"WEBHOOK_SECRET", kSecret}})});
  // ASSERT ends the test at the first push that is not refused, since the count of log lines would
  // then mean nothing.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(FakeGoogleCalendar::send_push(backend.url(kReceiver), {.resource_state = "sync", .channel_token = "x"})
                  .status,
              401);
  const std::string output = backend.output();
  std::size_t lines = 0;
  // Counts occurrences, resuming one character after each find; without the step forward the same
  // one would be found forever.
  for (auto at = output.find("invalid channel token"); at != std::string::npos;
       at = output.find("invalid channel token", at + 1))
    ++lines;
  // The failure message shows at most the first 2000 characters of the log.
  EXPECT_EQ(lines, 1u) << output.substr(0, 2000);
}

}  // namespace
}  // namespace zoral::test
