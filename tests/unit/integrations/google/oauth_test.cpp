// Google sign-in against the fake Google: the one-use states, the code exchange, the expiry rule
// of get_credentials with its write-back, single-flight refreshes, revocation, and that no code,
// token or client secret reaches a log line or telemetry.
#include "integrations/google/oauth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "services/integrations/sync_issues.hpp"
#include "support/fake_google_sign_in.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_timezone.hpp"
#include "support/telemetry_capture.hpp"

namespace zoral::test {
namespace {

namespace google = integrations::google;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

// Sign-in calls run here against a fake Google, and their effect is read from three sides: the
// returned value or error text, the entry left in the in-memory storage, and the requests the fake
// recorded. Consent gives a code and a state, exchange_code turns them into a stored entry,
// get_credentials hands out or renews its token, and revoke_token ends it. Tests that need an
// ended or odd entry skip the exchange and store one built from a grant the fake issued. Faults
// scripted at the fake last until they are cleared.
constexpr const char* kInvalidState = "Invalid OAuth state. Please try connecting again.";

// A call that does not throw gives a text that no expected message equals, so the comparison fails
// and shows what happened.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// GoogleTest builds a new fixture for each test, so grants, recorded requests and stored entries
// do not carry over from one test to the next.
class GoogleSignIn : public ::testing::Test {
 protected:
  // An entry for a grant the fake issued, expiring at `expiry` (as stored text, or none).
  google::TokenEntry entry_for(const FakeGrant& grant, std::optional<std::string> expiry) {
    auto entry = google::make_token_entry(grant.access_token, grant.refresh_token, std::nullopt, {"openid"});
    // The expiry is set as raw text after the entry is built, which lets a test store an offset,
    // an absurd year or plain nonsense. None becomes a JSON null.
    entry["token_expiry"] = expiry ? google::TokenEntry(*expiry) : google::TokenEntry(nullptr);
    return entry;
  }
  std::string expiry_in(system_clock::duration from_now) { return google::format_expiry(system_clock::now() + from_now); }
  // The instant `from_now` away, written in the zone two hours east of UTC.
  std::string in_plus_two(system_clock::duration from_now) {
    // Clock reading and offset move together, so the instant stays the same: 12:00 UTC is written
    // as 14:00+02:00.
    auto value = utils::utc_datetime(system_clock::now() + from_now);
    value.local += std::chrono::hours(2);
    value.utc_offset = std::chrono::hours(2);
    return utils::format_iso(value);
  }

  FakeGoogleSignIn sign_in;
  // This reference points into sign_in, which therefore has to be declared before it.
  FakeGoogle& fake = sign_in.google;
  google::InMemoryTokenStorage storage;
};

TEST_F(GoogleSignIn, TheWebFlowStoresTheGrantUnderANewConnectionId) {
  const auto consent = sign_in.consent();
  const auto result = google::exchange_code(consent.code, consent.state, &storage);
  EXPECT_EQ(result.connection_id.size(), 21u);
  EXPECT_EQ(result.email, "ada@example.com");
  EXPECT_EQ(result.display_name, "Ada Lovelace");
  EXPECT_EQ(result.scopes.size(), 7u);  // the fake grants what was asked
  ASSERT_TRUE(result.token_expiry);

  const auto entry = storage.get_tokens(result.connection_id);
  ASSERT_TRUE(entry);
  std::vector<std::string> keys;
  for (const auto& item : entry->items()) keys.push_back(item.key());
  // The comparison fixes the order as well as the set of keys, and shows that an entry made by the
  // web flow carries no client id or client secret.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "token_expiry", "scopes"}));
  EXPECT_TRUE((*entry)["refresh_token"].get<std::string>().starts_with("refresh-"));
  // The stored expiry is UTC without offset and reads back as the exchange's.
  const auto stored = (*entry)["token_expiry"].get<std::string>();
  EXPECT_EQ(stored.find('+'), std::string::npos);
  // Both sides are cut to whole seconds, so the fraction of a second may differ between the stored
  // text and the returned value.
  EXPECT_EQ(std::chrono::floor<seconds>(google::parse_expiry(stored)), std::chrono::floor<seconds>(*result.token_expiry));
}

TEST_F(GoogleSignIn, StatesAreUsedOnceAndExpireAfterTenMinutes) {
  // Unknown: nobody is contacted.
  EXPECT_EQ(error_text([&] { google::exchange_code("code", "never-issued", &storage); }), kInvalidState);
  // The state is checked before the code is sent, so a made-up state costs no request.
  EXPECT_TRUE(fake.requests_to(FakeGoogle::kTokenPath).empty());

  // Reused.
  auto consent = sign_in.consent();
  google::exchange_code(consent.code, consent.state, &storage);
  EXPECT_EQ(error_text([&] { google::exchange_code(consent.code, consent.state, &storage); }), kInvalidState);

  // A failed exchange uses the state up.
  consent = sign_in.consent();
  fake.fail(FakeGoogle::kTokenPath, 500, R"({"error": "internal_failure", "error_description": "Backend Error"})");
  EXPECT_EQ(error_text([&] { google::exchange_code(consent.code, consent.state, &storage); }),
            "Failed to exchange authorization code: Google replied 500 internal_failure: Backend Error");
  fake.clear_faults();
  // With the fault gone the fake would answer normally, so this refusal comes from the state that
  // the failed attempt used up.
  EXPECT_EQ(error_text([&] { google::exchange_code(consent.code, consent.state, &storage); }), kInvalidState);

  // Nine minutes old is accepted; eleven minutes old is refused like an unknown state.
  const auto token_requests = fake.requests_to(FakeGoogle::kTokenPath).size();
  consent = sign_in.consent();
  // The state is recorded with a start in the past, which tests its age without waiting.
  google::record_state_for_test("eleven", system_clock::now() - minutes(11));
  // A refused state leaves the code unspent, because nothing was sent. The same code can therefore
  // still succeed below with the nine-minute state.
  EXPECT_EQ(error_text([&] { google::exchange_code(consent.code, "eleven", &storage); }), kInvalidState);
  EXPECT_EQ(fake.requests_to(FakeGoogle::kTokenPath).size(), token_requests);
  google::record_state_for_test("nine", system_clock::now() - minutes(9));
  EXPECT_EQ(google::exchange_code(consent.code, "nine", &storage).email, "ada@example.com");
}

TEST_F(GoogleSignIn, AtMostAThousandStatesAreHeld) {
  // Five more than the limit are generated, and the count has to stay at the limit instead of
  // following the calls.
  for (int i = 0; i < 1005; ++i) google::generate_auth_url();
  EXPECT_EQ(google::pending_state_count(), google::kMaxPendingStates);
}

TEST_F(GoogleSignIn, AnExchangeThatGoogleRefusesNamesGooglesReplyOnly) {
  auto consent = sign_in.consent();
  // The state is valid and just the code is wrong, so the error comes from Google's reply. The
  // exact comparison also shows that the rejected code is not quoted in the message.
  const auto text = error_text([&] { google::exchange_code("not-" + consent.code, consent.state, &storage); });
  EXPECT_EQ(text, "Failed to exchange authorization code: Google replied 400 invalid_grant: Bad Request");
}

TEST_F(GoogleSignIn, CredentialsRefreshFiveMinutesBeforeTheyExpire) {
  // Read as New York time, an expiry four minutes away would seem four or five hours later, and
  // the refresh would be missed.
  ScopedTimezone zone("America/New_York");  // a stored expiry without offset must not read as local time
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> expiry;
    bool refreshes;
  };
  // Each expiry is a function, called just before use, so the distance is measured from that
  // moment and not from when the table was built. The row at five minutes has slightly less left
  // when it is checked and refreshes; the next one stores 5:02, which is still above the limit
  // after a short delay. Years outside the clock's range count as far future or long past.
  const std::vector<Case> cases = {
      {"five minutes", [&] { return expiry_in(minutes(5)); }, true},
      {"five minutes and a second", [&] { return expiry_in(minutes(5) + seconds(2)); }, false},
      {"past", [&] { return expiry_in(-minutes(30)); }, true},
      {"no offset is UTC", [&] { return expiry_in(minutes(4)); }, true},
      {"with an offset, four minutes away", [&] { return in_plus_two(minutes(4)); }, true},
      {"with an offset, ten minutes away", [&] { return in_plus_two(minutes(10)); }, false},
      {"no expiry", [] { return std::optional<std::string>(); }, false},
      {"past the clock's end", [] { return std::optional<std::string>("2425-03-01T09:00:00"); }, false},
      {"before the clock's start", [] { return std::optional<std::string>("1500-03-01T09:00:00"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto grant = fake.issue_grant(FakeGoogleAccount{});
    storage.store_tokens("conn", entry_for(grant, c.expiry()));
    // The fake keeps its requests across the rows, so each row counts the difference.
    const auto before = fake.requests_to(FakeGoogle::kTokenPath).size();
    const auto credentials = google::get_credentials("conn", &storage);
    EXPECT_EQ(fake.requests_to(FakeGoogle::kTokenPath).size() - before, c.refreshes ? 1u : 0u);
    EXPECT_EQ(credentials.access_token != grant.access_token, c.refreshes);
    // Refreshed or not, the token handed out is the one in storage.
    EXPECT_EQ((*storage.get_tokens("conn"))["access_token"], credentials.access_token);
  }
}

TEST_F(GoogleSignIn, AnUnreadableExpiryFailsAndIsNeverSent) {
  const auto grant = fake.issue_grant(FakeGoogleAccount{});
  storage.store_tokens("conn", entry_for(grant, "next tuesday"));
  // Text that cannot be read as a time is neither treated as expired nor as valid: the call throws
  // before a refresh is tried.
  EXPECT_THROW(google::get_credentials("conn", &storage), std::invalid_argument);
  EXPECT_TRUE(fake.requests_to(FakeGoogle::kTokenPath).empty());
}

// A lifetime of 1e300 seconds was converted without a check, and 1e10 seconds overflowed the
// clock: a lifetime that is no 64-bit count of seconds is none, a longer one ends at the clock's end.
TEST_F(GoogleSignIn, TokenLifetimesAreHeldWithinTheClock) {
  // Ten thousand million seconds are about 317 years, past what a 64-bit nanosecond clock can
  // hold, so the stored time stops in 2262. A row that is held but names no year is compared with
  // the year one hour from now.
  const struct {
    const char* lifetime;
    std::optional<std::string> stored_year;
    bool held;
  } cases[] = {{"10000000000", "2262", true},
               {"3600", std::nullopt, true},
               {"1e300", std::nullopt, false},
               {"\"soon\"", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime);
    const auto grant = fake.issue_grant(FakeGoogleAccount{});
    storage.store_tokens("conn", entry_for(grant, expiry_in(-minutes(30))));
    // Here fail() scripts a reply with status 200, so the client sees a success. The lifetime is
    // pasted in as raw JSON, which makes the quoted row a string where a number belongs.
    fake.fail(FakeGoogle::kTokenPath, 200,
              std::string(R"({"access_token": "renewed", "expires_in": )") + c.lifetime + "}");
    // An unusable lifetime does not spoil the refresh; the new token is used and just its expiry
    // is left null.
    EXPECT_EQ(google::get_credentials("conn", &storage).access_token, "renewed");
    const auto expiry = (*storage.get_tokens("conn"))["token_expiry"];
    if (!c.held) {
      EXPECT_TRUE(expiry.is_null());
    } else {
      ASSERT_TRUE(expiry.is_string());
      EXPECT_EQ(expiry.get<std::string>().substr(0, 4), c.stored_year.value_or(expiry_in(std::chrono::hours(1)).substr(0, 4)));
    }
    fake.clear_faults();
  }
}

TEST_F(GoogleSignIn, AnEmailKeyedEntryIsWrittenBackUnderTheEmailWithItsOwnKeysAndClient) {
  fake.add_client("shell-client", "shell-secret");
  // The grant belongs to the second client, so the refresh has to be sent with the client stored
  // in the entry and not with the configured one.
  const auto grant = fake.issue_grant(FakeGoogleAccount{}, seconds(3599), "shell-client");
  auto entry = entry_for(grant, expiry_in(minutes(1)));
  entry["client_id"] = "shell-client";
  entry["client_secret"] = "shell-secret";
  entry["shell_version"] = "2.4.0";
  storage.store_tokens("ada@example.com", entry);

  const auto credentials = google::get_credentials("conn", &storage, std::string("ada@example.com"));
  EXPECT_NE(credentials.access_token, grant.access_token);
  // A copy under the connection id would leave two entries for one account, and the one under the
  // email would go stale.
  EXPECT_FALSE(storage.has_tokens("conn"));
  const auto written = *storage.get_tokens("ada@example.com");
  EXPECT_EQ(written["access_token"], credentials.access_token);
  // The refresh token survives the write-back; without it the next expiry would force a new
  // sign-in.
  EXPECT_EQ(written["refresh_token"], grant.refresh_token);
  EXPECT_EQ(written["shell_version"], "2.4.0");
  EXPECT_EQ(written["client_id"], "shell-client");
  EXPECT_EQ(fake.requests_to(FakeGoogle::kTokenPath).back().param("client_id"), "shell-client");
}

TEST_F(GoogleSignIn, RefreshFailuresSayWhyAndClassifyAsExpiredTokens) {
  TelemetryCapture telemetry;
  const auto grant = fake.issue_grant(FakeGoogleAccount{});
  auto entry = entry_for(grant, expiry_in(-minutes(1)));
  // The entry has expired and has nothing to renew it with, so the failure arises before Google is
  // asked.
  entry["refresh_token"] = nullptr;
  storage.store_tokens("no-refresh", entry);
  const auto missing = error_text([&] { google::get_credentials("no-refresh", &storage); });
  EXPECT_EQ(missing, "No refresh token available. Please reconnect.");

  storage.store_tokens("revoked", entry_for(grant, expiry_in(-minutes(1))));
  ASSERT_EQ(fake.requests_to(FakeGoogle::kRevokePath).size(), 0u);
  google::revoke_token("revoked", &storage);  // ends the grant at the fake
  // Revoking deleted the entry, so it is stored again. Locally it looks renewable, and the refusal
  // comes from Google.
  storage.store_tokens("revoked", entry_for(grant, expiry_in(-minutes(1))));
  const auto refused = error_text([&] { google::get_credentials("revoked", &storage); });
  EXPECT_EQ(refused,
            "Failed to refresh token: Google replied 400 invalid_grant: Token has been expired or revoked.");

  // The classifier works on the message text, so a change of wording in either error can change
  // the class that sync reports.
  for (const auto& text : {missing, refused})
    EXPECT_EQ(services::integrations::classify_sync_error(text), "token_expired") << text;
  EXPECT_EQ(services::integrations::classify_sync_error(
                error_text([&] { google::get_credentials("absent", &storage); })),
            "sync_failed");

  std::vector<std::string> kinds;
  for (const auto& record : telemetry.records())
    if (record["event"] == "oauth_error") kinds.push_back(record["error_type"]);
  // Telemetry leaves on background sends, so the records may arrive in either order.
  std::sort(kinds.begin(), kinds.end());
  // Exactly two events are expected: asking for an absent entry fails as well but adds no
  // oauth_error.
  EXPECT_EQ(kinds, (std::vector<std::string>{"no_refresh_token", "refresh_failed"}));
}

TEST_F(GoogleSignIn, ConcurrentRefreshesOfOneEntryAskGoogleOnce) {
  const auto grant = fake.issue_grant(FakeGoogleAccount{});
  storage.store_tokens("conn", entry_for(grant, expiry_in(-minutes(1))));
  // The delay keeps the first refresh open long enough for the other threads to arrive while it is
  // still running.
  fake.stall(FakeGoogle::kTokenPath, std::chrono::milliseconds(200));
  std::vector<std::thread> threads;
  std::vector<std::string> tokens(6);
  // The vector has its full size beforehand and each thread writes its own element, so the results
  // need no lock.
  for (std::size_t i = 0; i < tokens.size(); ++i)
    threads.emplace_back([&, i] { tokens[i] = google::get_credentials("conn", &storage).access_token; });
  for (auto& thread : threads) thread.join();
  // Six callers with one expired entry lead to one request, and all six get its token. Separate
  // refreshes would show here as more requests.
  EXPECT_EQ(fake.requests_to(FakeGoogle::kTokenPath).size(), 1u);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens.front());
}

TEST_F(GoogleSignIn, RevocationDeletesTheEntryWhateverGoogleSays) {
  // With no entry under either key there is nothing to revoke, so the result is false and Google
  // is not asked.
  EXPECT_FALSE(google::revoke_token("nobody", &storage, std::string("nobody@example.com")));
  EXPECT_TRUE(fake.requests_to(FakeGoogle::kRevokePath).empty());

  const auto grant = fake.issue_grant(FakeGoogleAccount{});
  storage.store_tokens("ada@example.com", entry_for(grant, std::nullopt));
  EXPECT_TRUE(google::revoke_token("conn", &storage, std::string("ada@example.com")));
  EXPECT_TRUE(fake.is_revoked(grant.refresh_token));
  EXPECT_FALSE(storage.has_tokens("ada@example.com"));
  // The token travels in the body, never in the address.
  EXPECT_TRUE(fake.requests_to(FakeGoogle::kRevokePath).front().query.empty());

  const auto other = fake.issue_grant(FakeGoogleAccount{});
  storage.store_tokens("conn", entry_for(other, std::nullopt));
  // Even with Google out of reach the local entry goes and the call reports true, so a user can
  // disconnect while offline.
  fake.refuse_connections();
  EXPECT_TRUE(google::revoke_token("conn", &storage));
  EXPECT_FALSE(storage.has_tokens("conn"));
  // Connections have to work again here, or the next part would repeat the network failure and not
  // reach the 400 reply.
  fake.accept_connections();

  storage.store_tokens("conn", entry_for(other, std::nullopt));
  fake.fail(FakeGoogle::kRevokePath, 400, R"({"error": "invalid_token"})");
  EXPECT_TRUE(google::revoke_token("conn", &storage));
  EXPECT_FALSE(storage.has_tokens("conn"));
}

TEST_F(GoogleSignIn, NoCodeTokenOrSecretReachesTheLogsOrTelemetry) {
  TelemetryCapture telemetry;
  LogCapture oauth_log("zoral.integrations.oauth"), tokens_log("zoral.integrations.tokens");
  std::vector<std::string> texts;
  const auto consent = sign_in.consent();
  const auto result = google::exchange_code(consent.code, consent.state, &storage);
  // This copy is kept because the test stores it twice: once for a refresh that succeeds, once for
  // one that is refused.
  auto entry = *storage.get_tokens(result.connection_id);
  entry["token_expiry"] = expiry_in(-minutes(1));
  storage.store_tokens(result.connection_id, entry);
  google::get_credentials(result.connection_id, &storage);
  fake.fail(FakeGoogle::kTokenPath, 400, R"({"error": "invalid_grant", "error_description": "Bad Request"})");
  // The successful refresh has replaced the entry, so the expired copy goes back in to force a
  // second attempt.
  storage.store_tokens(result.connection_id, entry);
  texts.push_back(error_text([&] { google::get_credentials(result.connection_id, &storage); }));
  fake.clear_faults();
  // The token endpoint works again and the failure moves to the step after it. By then the code
  // has been exchanged, so an access token exists when this error text is made.
  fake.fail(FakeGoogle::kUserInfoPath, 401, google_api_error_body(401, "UNAUTHENTICATED", "Invalid Credentials"));
  const auto second = sign_in.consent();
  texts.push_back(error_text([&] { google::exchange_code(second.code, second.state, &storage); }));
  EXPECT_TRUE(texts.back().starts_with("Failed to get user info: Google replied 401 UNAUTHENTICATED")) << texts.back();
  google::revoke_token(result.connection_id, &storage);

  texts.push_back(oauth_log.text());
  texts.push_back(tokens_log.text());
  for (const auto& record : telemetry.records()) texts.push_back(record.dump());
  // The search runs after every step, so it covers all secrets the fake has issued, against the
  // error texts, both logs and the telemetry records. A match anywhere inside a longer text
  // counts.
  for (const auto& secret : fake.issued_secrets())
    for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

}  // namespace
}  // namespace zoral::test
