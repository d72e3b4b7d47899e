// /api/integrations over HTTP against the fake Google, with credentials kept in memory: the web
// sign-in from consent to the front end, every callback outcome, registration, disconnection,
// sync issues, the 422s and 404s, an unconfigured back end and one without a Secret Service.
// Nothing the fake issued may reach the output or the database file.
#include <gtest/gtest.h>


#include "database/connection.hpp"
#include "fakes/fake_google.hpp"
#include "http/url.hpp"
#include "support/backend_process.hpp"
#include "support/temp_dir.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Plays the browser's part in the sign-in: consent_redirect fetches the sign-in address and takes
// the consent page's redirect, and callback_target passes that address to the back end and returns
// where it sends the browser next. The fixture's tests share one back end, one fake and one
// database, so they clear the faults they set, rename the table back and disconnect the accounts
// they add. Some states cannot be reached over HTTP alone and are written straight into the
// database. The last test starts a back end of its own, with no Google client and no credential
// store.
constexpr const char* kFrontend = "http://frontend.test";

class IntegrationsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    google = new FakeGoogle();
    auto env = google->environment();
    env["ZORAL_CREDENTIAL_STORE"] = "memory";
    env["FRONTEND_URL"] = kFrontend;
    // GOOGLE_REDIRECT_URI is removed in case the machine running the tests sets it; the sign-in
    // test expects the address derived from the port.
    backend = new BackendProcess(BackendOptions{.env = env, .unset_env = {"GOOGLE_REDIRECT_URI"}});
  }
  static void TearDownTestSuite() {
    delete backend;
    delete google;
  }

  // The consent page's redirect, as the browser would follow it to the back end.
  static std::string consent_redirect() {
    const Json auth = call_json(*backend, "GET", "/api/integrations/google/auth-url", 200);
    http::ClientRequest request;
    request.url = auth["url"];
    // The redirect must come back as a plain 302 here, because its Location is what the tests
    // need. A missing header becomes an empty string, which then fails the caller's comparison.
    const auto reply = http::send(request);
    EXPECT_EQ(reply.status, 302);
    return reply.header("Location").value_or("");
  }
  // Where the back end's callback sends the browser for this callback address.
  static std::string callback_target(const std::string& callback_url) {
    const auto path = callback_url.substr(callback_url.find("/api/"));
    const auto reply = backend->get(path);
    EXPECT_EQ(reply.status, 302) << reply.body;
    return reply.header("Location").value_or("");
  }
  // Opens a second connection to the file the back end is using. Used as a temporary, it closes at
  // the end of the statement, before the next request is sent.
  static std::unique_ptr<database::Connection> open_database() {
    return database::open_connection(backend->data_dir() / "zoral.db");
  }

  static inline FakeGoogle* google = nullptr;
  static inline BackendProcess* backend = nullptr;
};

TEST_F(IntegrationsApi, TheWebSignInEndsInTheFrontendWithTheAccountConnected) {
  EXPECT_EQ(call_json(*backend, "GET", "/api/integrations/configured", 200), Json({{"google", true}}));
  const auto redirect = consent_redirect();
  // Unset, the redirect address names the port this back end listens on.
  const std::string callback = "http://localhost:" + std::to_string(backend->port()) + "/api/integrations/google/callback";
  // This must stop the test on failure, because callback_target cannot handle an address without
  // "/api/".
  ASSERT_TRUE(redirect.starts_with(callback + "?")) << redirect;
  EXPECT_EQ(callback_target(redirect), std::string(kFrontend) + "/integrations/google?oauth_success=true");

  const Json status = call_json(*backend, "GET", "/api/integrations/google/status", 200);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["email"], "ada@example.com");
  EXPECT_EQ(status["connections_count"], 1);
  const Json connections = call_json(*backend, "GET", "/api/integrations/google/connections", 200);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0]["display_name"], "Ada Lovelace");
  const Json registry = call_json(*backend, "GET", "/api/integrations", 200);
  EXPECT_EQ(registry[0]["id"], "google-calendar");
  EXPECT_EQ(registry[0]["status"], "connected");

  // Codes, tokens and the client secret stay out of the output and the database file.
  std::string stored = file_text(backend->data_dir() / "zoral.db") + file_text(backend->data_dir() / "zoral.db-wal");
  // The write-ahead log was read along with the main file because committed rows can sit there
  // before they are moved over; the main file alone could hide a stored secret.
  const std::string output = backend->output();
  for (const auto& secret : google->issued_secrets()) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
  // The callback line has to be present with its values masked. Otherwise the search for secrets
  // would also pass if the request had not been logged at all.
  EXPECT_NE(output.find("/api/integrations/google/callback?state=[REDACTED]&code=[REDACTED]"), std::string::npos);
  EXPECT_NE(output.find("Credentials are kept in memory only"), std::string::npos);

  const Json disconnected = call_json(
      *backend, "POST", "/api/integrations/google/connections/" + connections[0]["id"].get<std::string>() + "/disconnect",
      200);
  EXPECT_EQ(disconnected, Json({{"success", true}, {"message", "Google account disconnected"}}));
  // Disconnecting must also withdraw the grant at Google, and do so once, not just change the
  // local record.
  EXPECT_EQ(google->requests_to(FakeGoogle::kRevokePath).size(), 1u);
  EXPECT_EQ(call_json(*backend, "GET", "/api/integrations/google/status", 200)["connected"], false);
}

TEST_F(IntegrationsApi, EveryCallbackOutcomeRedirectsWithItsTextPercentEncoded) {
  const std::string failure = std::string(kFrontend) + "/integrations/google?oauth_error=";
  EXPECT_EQ(callback_target("/api/integrations/google/callback?code=c&state=never-issued"),
            failure + http::percent_encode("Invalid OAuth state. Please try connecting again."));

  // A state the back end really issued is needed here, since a made-up one is turned away before
  // the code exchange, as just shown.
  const auto refused = consent_redirect();
  // The expected text is built from these three parts: status 400, the error "invalid_grant" and
  // the description "Bad Request".
  google->fail(FakeGoogle::kTokenPath, 400, R"({"error": "invalid_grant", "error_description": "Bad Request"})");
  EXPECT_EQ(callback_target(refused),
            failure + http::percent_encode(
                          "Failed to exchange authorization code: Google replied 400 invalid_grant: Bad Request"));
  // The fault is lifted before the address is used again, so the second refusal can only come from
  // the used-up state.
  google->clear_faults();
  // The state was used up by the failed exchange.
  EXPECT_EQ(callback_target(refused), failure + http::percent_encode("Invalid OAuth state. Please try connecting again."));

  // A failure outside the sign-in (here the database) is only "Connection failed".
  const auto redirect = consent_redirect();
  open_database()->execute("ALTER TABLE google_connections RENAME TO google_connections_away");
  // The result is kept and compared only after the table has its name back, because the other
  // tests use the same database.
  const auto target = callback_target(redirect);
  open_database()->execute("ALTER TABLE google_connections_away RENAME TO google_connections");
  // The browser gets only this fixed text, so details of the database error do not end up in its
  // address bar.
  EXPECT_EQ(target, failure + "Connection%20failed");

  // Without both code and state the request is malformed and gets a 422 instead of a redirect to
  // the front end.
  EXPECT_EQ(backend->get("/api/integrations/google/callback?state=s").status, 422);
  EXPECT_EQ(backend->get("/api/integrations/google/callback?code=c").status, 422);
}

TEST_F(IntegrationsApi, ARegistrationRevivesTheAccountAndResolvesItsReconnectIssues) {
  const Json first = call_json(*backend, "POST", "/api/integrations/google/register-connection", 200,
                               R"({"email": "grace@example.com", "display_name": "Grace", "picture_url": null})");
  const std::string id = first["connection_id"];
  // Both issues belong to the same account and differ in type: registering again must clear
  // token_expired but leave quota_exceeded, which a new sign-in does not cure.
  open_database()->execute(
      "INSERT INTO integration_sync_issues (id, integration_id, connection_id, issue_type, severity, title, message, "
      "detected_at) VALUES ('i1', 'google-calendar', ?, 'token_expired', 'error', 't', 'm', '2030-01-01T00:00:00+00:00'), "
      "('i2', 'google-calendar', ?, 'quota_exceeded', 'warning', 't', 'm', '2030-01-01T00:00:00+00:00')",
      {id, id});
  Json issues = call_json(*backend, "GET", "/api/integrations/sync-issues?connection_id=" + id, 200);
  EXPECT_EQ(issues["issues"].size(), 2u);
  // The inserted row holds only the connection id, so the address must have been looked up from
  // the connection.
  EXPECT_EQ(issues["issues"][0]["account_email"], "grace@example.com");

  // The e-mail address identifies the account: the same address must give the same connection id,
  // even with the name and picture left out.
  const Json again = call_json(*backend, "POST", "/api/integrations/google/register-connection", 200,
                               R"({"email": "grace@example.com"})");
  EXPECT_EQ(again["connection_id"], id);
  issues = call_json(*backend, "GET", "/api/integrations/sync-issues?connection_id=" + id, 200);
  ASSERT_EQ(issues["issues"].size(), 1u);
  EXPECT_EQ(issues["issues"][0]["issue_type"], "quota_exceeded");

  EXPECT_EQ(call_json(*backend, "POST", "/api/integrations/sync-issues/i2/dismiss", 200),
            Json({{"success", true}, {"message", "Issue dismissed"}}));
  // Dismissing works once. The second try finds no open issue and answers 404, and disconnecting
  // behaves the same way below.
  EXPECT_EQ(call_json(*backend, "POST", "/api/integrations/sync-issues/i2/dismiss", 404),
            Json({{"detail", "Issue not found or already dismissed"}}));
  EXPECT_EQ(call_json(*backend, "GET", "/api/integrations/sync-issues?connection_id=" + id, 200)["has_issues"], false);

  call_json(*backend, "POST", "/api/integrations/google/connections/" + id + "/disconnect", 200);
  EXPECT_EQ(call_json(*backend, "POST", "/api/integrations/google/connections/" + id + "/disconnect", 404),
            Json({{"detail", "Connection not found"}}));
}

TEST_F(IntegrationsApi, BadBodiesAnswer422AndStoreNothing) {
  // The list is compared with a snapshot and not with an empty list, because other tests may have
  // left accounts in the shared database.
  const auto before = call_json(*backend, "GET", "/api/integrations/google/connections", 200);
  for (const char* body : {R"({})", R"({"email": 5})", R"({"email": ""})", R"({"email": "x@y", "display_name": 3})",
                           R"({"email": "x@y", "picture_url": []})", "[]", "not json",
                           // Anything that is no e-mail address names no account to poll.
                           R"({"email": "Ada Lovelace"})", R"({"email": "ada@example.com\u0000x"})",
                           R"({"email": "x'; DROP TABLE google_connections; --@example.com"})",
                           R"({"email": "ada @example.com"})", R"({"email": "ada@"})", R"({"email": "@example.com"})",
                           R"({"email": "ada@example..com"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(backend->send("POST", "/api/integrations/google/register-connection", body).status, 422);
  }
  EXPECT_EQ(call_json(*backend, "GET", "/api/integrations/google/connections", 200), before);
}

TEST(IntegrationsApiUnconfigured, NoClientAnswers503AndNoSecretServiceAnswers503) {
  // The bus address names a socket that does not exist, and the store and display variables are
  // removed, so the test cannot reach a credential store that happens to run on this machine.
  BackendProcess backend(BackendOptions{.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zoral-bus"}},
                                        .unset_env = {"GOOGLE_CLIENT_ID", "ZORAL_CREDENTIAL_STORE", "DISPLAY"}});
  EXPECT_EQ(call_json(backend, "GET", "/api/integrations/configured", 200), Json({{"google", false}}));
  EXPECT_EQ(call_json(backend, "GET", "/api/integrations/google/auth-url", 503),
            Json({{"detail",
                   "Google OAuth credentials not configured. Set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET environment "
                   "variables."}}));
  // With no account there is nothing to disconnect, so the answer is 404 even though the store is
  // unavailable. The same request gets 503 below, once an account exists.
  EXPECT_EQ(call_json(backend, "POST", "/api/integrations/google/disconnect", 404),
            Json({{"detail", "No Google connection found"}}));

  // Registering succeeds without a credential store, as the body carries only the address and no
  // token.
  const Json registered = call_json(backend, "POST", "/api/integrations/google/register-connection", 200,
                                    R"({"email": "ada@example.com"})");
  EXPECT_EQ(call_json(backend, "POST", "/api/integrations/google/disconnect", 503),
            Json({{"detail", "Secure token storage is unavailable"}}));
  // Nothing changed: the account is still connected.
  EXPECT_EQ(call_json(backend, "GET", "/api/integrations/google/status", 200)["connected"], true);
  EXPECT_EQ(call_json(backend, "GET", "/api/integrations/sync-issues", 200),
            Json({{"issues", Json::array()}, {"has_issues", false}}));
}

}  // namespace
}  // namespace zoral::test
