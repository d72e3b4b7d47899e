// Sync issues: the classifier over the sign-in layer's texts and over our texts of real Google
// replies, one open issue per (integration, type, connection) also under concurrent passes,
// dismissing, and resolving per connection and type.
#include "services/integrations/sync_issues.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "integrations/google/google_http.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

namespace issues = services::integrations;
using issues::NewSyncIssue;

// Only status and body carry content, which is what the expected error texts are built from.
http::ClientResponse google_reply(long status, const std::string& body) { return {status, {}, body, ""}; }

// Pairs an error text with its issue type. Several texts fit more than one rule and so fix the
// order: expiry wins over revocation, and a rate limit wins over the 403 it arrives with. Matching
// ignores case, as "RATE LIMIT" shows, and whatever fits no rule, a missing text included, becomes
// sync_failed.
TEST(ClassifySyncError, TheRulesOverOurTextsAndGooglesReplies) {
  namespace google = integrations::google;
  // The Google cases go through google_reply_error and transport_error_text instead of literals,
  // so a change in the wording of those functions that breaks the classifier fails here.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Failed to refresh token: Google replied 400 invalid_grant: Token has been expired or revoked.", "token_expired"},
      {"No refresh token available. Please reconnect.", "token_expired"},
      {"No tokens found for connection abc", "sync_failed"},
      {"Access was Revoked by the user", "token_revoked"},
      {"Hit the RATE LIMIT", "quota_exceeded"},
      {"Daily quota used up", "quota_exceeded"},
      {"Request failed with HTTP 403", "permission_denied"},
      {"Forbidden", "permission_denied"},
      {"The token expired and was revoked", "token_expired"},
      {"Connection timed out", "sync_failed"},
      {std::nullopt, "sync_failed"},
      {google::google_reply_error(google_reply(
           401, R"({"error": {"code": 401, "message": "Request had invalid authentication credentials.", )"
                R"("status": "UNAUTHENTICATED"}})")),
       "token_expired"},
      {google::google_reply_error(google_reply(
           403, R"({"error": {"code": 403, "message": "Rate Limit Exceeded", "errors": [{"reason": )"
                R"("rateLimitExceeded"}], "status": "PERMISSION_DENIED"}})")),
       "quota_exceeded"},
      {google::google_reply_error(google_reply(
           403, R"({"error": {"code": 403, "message": "Insufficient Permission", "errors": [{"reason": )"
                R"("insufficientPermissions"}], "status": "PERMISSION_DENIED"}})")),
       "permission_denied"},
      {google::google_reply_error(google_reply(
           429, R"({"error": {"code": 429, "message": "Resource has been exhausted (e.g. check quota).", )"
                R"("status": "RESOURCE_EXHAUSTED"}})")),
       "quota_exceeded"},
      {google::google_reply_error(google_reply(502, "<html>Bad Gateway</html>")), "sync_failed"},
      {google::transport_error_text(http::TransportError(http::TransportError::Kind::kTimeout, "Operation timed out")),
       "sync_failed"},
  };
  // The optional itself is passed on, so the case without a text reaches the classifier as
  // nullopt.
  for (const auto& [text, type] : cases) EXPECT_EQ(issues::classify_sync_error(text), type) << text.value_or("(none)");
}

// issue() builds the input, the tests pass it to the service, and open_count() looks at the table
// directly, independent of the service's own queries.
class SyncIssues : public ::testing::Test {
 protected:
  // The three arguments that matter for "same issue" are integration, type and connection; the
  // rest stays unset for a test to fill in. Pass std::nullopt explicitly for an issue without a
  // connection, because leaving the argument out means conn-a.
  NewSyncIssue issue(std::string type, std::optional<std::string> connection = "conn-a") {
    return {"google-calendar", std::move(type), std::move(connection), std::nullopt, std::nullopt, std::nullopt,
            std::nullopt};
  }
  std::int64_t open_count() {
    return db.count("SELECT COUNT(*) FROM integration_sync_issues WHERE dismissed_at IS NULL AND resolved_at IS NULL");
  }
  MigratedDatabase db;
};

TEST_F(SyncIssues, ARepeatedFailureRefreshesTheOpenIssue) {
  // The connection row is needed for account_email, which is looked up through the connection id.
  db->execute("INSERT INTO google_connections (id, email, display_name) VALUES ('conn-a', 'a@example.com', 'Ada')");
  auto first_issue = issue("token_expired");
  first_issue.error_details = nlohmann::json{{"error", "first"}};
  const auto first = issues::create_sync_issue(*db, first_issue);
  EXPECT_EQ(first.title, "Reconnect your Google account");
  EXPECT_EQ(first.severity, "error");
  EXPECT_EQ(first.action_url, "/integrations/google");
  EXPECT_EQ(first.account_email, "a@example.com");

  auto again = issue("token_expired");
  again.error_details = nlohmann::json{{"error", "second"}};
  // Set to show that a repeat keeps the wording of the open issue: the message is compared with
  // the first one below.
  again.custom_message = "not applied to an open issue";
  const auto second = issues::create_sync_issue(*db, again);
  // Same integration, type and connection as the issue still open, so its row is reused and no
  // second one is made.
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.message, first.message);
  // The repeat moves the time of detection forward, and the comparison is strict: an equal time
  // fails.
  EXPECT_GT(second.detected_at->local, first.detected_at->local);
  // Compares stored text, not parsed JSON, so the blank after the colon is part of the
  // expectation. It also shows that the newer details replaced "first".
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM integration_sync_issues WHERE error_details = '{\"error\": \"second\"}'"), 1);

  // Other types and connections are issues of their own; a null connection matches only null.
  issues::create_sync_issue(*db, issue("quota_exceeded"));
  issues::create_sync_issue(*db, issue("token_expired", "conn-b"));
  issues::create_sync_issue(*db, issue("token_expired", std::nullopt));
  issues::create_sync_issue(*db, issue("token_expired", std::nullopt));
  // The four are token_expired and quota_exceeded for conn-a, token_expired for conn-b, and
  // token_expired without a connection. The last was created twice and merged into one.
  EXPECT_EQ(open_count(), 4);
}

// Four threads create the same issue at once. If looking for an open issue and inserting a new one
// were separate steps open to others, two threads could both find none and both insert.
TEST_F(SyncIssues, TwoFailingPassesAtOnceMakeOneIssue) {
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; ++i) {
    passes.emplace_back([this] {
      // Opened inside the thread, so that no connection is shared. An exception leaving this
      // function would end the whole test program, as std::thread does not pass it on.
      auto connection = db.connect();
      issues::create_sync_issue(*connection, issue("sync_failed"));
    });
  }
  // Joining comes before counting, and also before the fixture ends, because the threads use it
  // through this.
  for (auto& pass : passes) pass.join();
  EXPECT_EQ(open_count(), 1);
}

TEST_F(SyncIssues, AnUnknownTypeKeepsItsNameWithTheWordingOfSyncFailed) {
  const auto unknown = issues::create_sync_issue(*db, issue("disk_full"));
  // The type is stored as given; just the wording falls back, so a caller can still tell unknown
  // types apart.
  EXPECT_EQ(unknown.issue_type, "disk_full");
  EXPECT_EQ(unknown.title, "Sync issue detected");
  EXPECT_EQ(unknown.action_label, "Try Again");
  EXPECT_EQ(unknown.action_url, std::nullopt);
}

TEST_F(SyncIssues, DismissingIsFinalAndTheNextFailureOpensANewIssue) {
  const auto first = issues::create_sync_issue(*db, issue("quota_exceeded"));
  EXPECT_TRUE(issues::dismiss_sync_issue(*db, first.id));
  // The return value tells whether an open issue was changed: a second dismissal and an unknown id
  // both give false.
  EXPECT_FALSE(issues::dismiss_sync_issue(*db, first.id));
  EXPECT_FALSE(issues::dismiss_sync_issue(*db, "no-such-issue"));
  // A dismissed issue is no longer open, so the same failure starts a new row instead of reviving
  // the old one.
  const auto next = issues::create_sync_issue(*db, issue("quota_exceeded"));
  EXPECT_NE(next.id, first.id);
  // The old row remains readable by its id with its time of dismissal.
  EXPECT_TRUE(issues::get_sync_issue_by_id(*db, first.id)->dismissed_at);
}

TEST_F(SyncIssues, ResolvingKeepsToTheConnectionAndTheTypes) {
  issues::create_sync_issue(*db, issue("token_expired", "conn-a"));
  issues::create_sync_issue(*db, issue("quota_exceeded", "conn-a"));
  issues::create_sync_issue(*db, issue("token_expired", "conn-b"));
  issues::create_sync_issue(*db, issue("token_revoked", std::nullopt));

  // Closes one of conn-a's two issues. The same type on conn-b must stay, and so must
  // quota_exceeded on conn-a.
  EXPECT_EQ(issues::resolve_sync_issues(*db, "google-calendar", std::string("conn-a"), {"token_expired"}), 1);
  // Without a list of types the call takes whatever is still open for the connection, here the
  // quota_exceeded left by the call before. The count covers newly resolved rows, hence 1 and not
  // 2.
  EXPECT_EQ(issues::resolve_sync_issues(*db, "google-calendar", std::string("conn-a")), 1);
  EXPECT_EQ(issues::resolve_sync_issues(*db, "other-integration"), 0);
  const auto open = issues::get_active_sync_issues(*db, std::string(""), std::string(""));
  // Still open are token_expired on conn-b and token_revoked without a connection, which the calls
  // for conn-a did not touch.
  ASSERT_EQ(open.issues.size(), 2u);
  EXPECT_TRUE(open.has_issues);
  EXPECT_EQ(open.issues[0].issue_type, "token_revoked");  // newest first
  EXPECT_EQ(issues::get_active_sync_issues(*db, std::nullopt, std::string("conn-b")).issues.size(), 1u);
  // Leaving out the connection means any connection, including none, so both go. This differs from
  // creating, where a null connection is matched with null alone.
  EXPECT_EQ(issues::resolve_sync_issues(*db, "google-calendar"), 2);
  EXPECT_FALSE(issues::get_active_sync_issues(*db).has_issues);
}

}  // namespace
}  // namespace zoral::test
